// What may stand as a user name and as a password, for every form.
#pragma once

#include <string_view>

namespace pwfile {

// Why user cannot be the key of an entry ("...\n"), or null if it can.
const char* badname(std::string_view user);

// Why pw cannot be hashed by the option forms' methods, or null if it can.
const char* badpassword(std::string_view pw);

} // namespace pwfile
