// Checking a password against an entry's hash field, of any kind this
// system checks: through libcrypt, or here for the kinds web servers check
// themselves.
#pragma once

#include <string>
#include <string_view>

namespace pwfile {

enum class verdict {
    match,
    mismatch,    // also a locked or empty field ("*", "!...", ""): nothing matches it
    uncheckable, // a kind of hash this system's libcrypt does not know or has disabled
};

// Whether pw hashes to stored (the hash field of an entry, any method)
// with stored as the setting; compared in constant time.
verdict verify_password(const std::string& pw, std::string_view stored);

} // namespace pwfile
