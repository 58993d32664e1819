// The kinds of hash that web servers check themselves, with no crypt(3) of
// their own: $apr1$ (MD5-crypt under its own magic), {SHA} (unsalted SHA-1)
// and {SSHA} (salted SHA-1). Fast hashes all: read and made here so that
// files full of them can be checked and their entries replaced.
#pragma once

#include <string>
#include <string_view>

namespace pwfile {

// The MD5-crypt of pw under magic ("$1$" or "$apr1$") and salt (its first
// eight characters count, up to a '$'): magic, salt, '$', 22 characters.
std::string md5crypt(std::string_view pw, std::string_view magic, std::string_view salt);

// Standard base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);
// The bytes of a standard base64 text; false if it is none.
bool unbase64(std::string_view text, std::string& bytes);

// The SHA-1 digest (20 bytes) of a, then b.
std::string sha1(std::string_view a, std::string_view b = {});

} // namespace pwfile
