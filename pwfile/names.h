// What may stand as a user name and as a password, for every form.
#pragma once

#include "pwfile/fault.h"

#include <cstddef>
#include <string_view>

namespace pwfile {

// The longest user name: a longer key is no entry any form can name.
inline constexpr std::size_t longest_name = 255;

// Why a user name cannot be the key of an entry (a name_ fault), or none.
fault badname(std::string_view user);

// Why a password cannot be hashed by the option forms' methods (a
// password_ fault), or none.
fault badpassword(std::string_view pw);

} // namespace pwfile
