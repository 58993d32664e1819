// What may stand as a user name and as a password, for every form.
#pragma once

#include <cstddef>
#include <string_view>

namespace pwfile {

// The longest user name: a longer key is no entry any form can name.
inline constexpr std::size_t longest_name = 255;

// Why a user name cannot be the key of an entry.
enum class namefault {
    none,      // it can
    too_long,  // over longest_name bytes
    separator, // a ':' (it would choose another user's hash) or a line end (it would inject lines)
    comment,   // a first '#': the line would be a comment
    nul,       // a NUL byte: only a batch line can hold one, no entry can
};
namefault badname(std::string_view user);

// Why a password cannot be hashed by the option forms' methods.
enum class pwfault {
    none,     // it can
    too_long, // over max_password bytes
    nul,      // a NUL byte
};
pwfault badpassword(std::string_view pw);

} // namespace pwfile
