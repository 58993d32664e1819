// What kind of hash an entry's field holds: the one reader of it, for
// checking a password against it and for listing a file's entries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pwfile {

struct method;

enum class family {
    crypt,   // a crypt(3) kind libcrypt checks
    apr1,    // $apr1$: MD5-crypt under its own magic
    sha1,    // {SHA}: base64 of an unsalted SHA-1
    ssha,    // {SSHA}: base64 of a SHA-1 of the password and a salt, and the salt
    plain,   // {PLAIN}: the password itself
    locked,  // "*", "!...": no password can match
    empty,   // nothing at all
    unknown, // no kind this system can check
};

struct kind {
    family f = family::unknown;
    std::string name;          // as -m takes it, or apr1, sha1, ssha, plain, locked, empty, unknown
    unsigned long cost = 0;    // where the kind has one (0: none)
    const method* m = nullptr; // the method of -m that makes this kind, if one does
    bool fast = false;         // so fast that a stolen file is easy to guess from
    // No hash of its kind: its cost, salt or hash part is none the kind
    // makes, so nothing matches it; why says what, as "its salt has ...".
    bool malformed = false;
    std::string why;
};

// The longest hash field of any kind this system checks (crypt(3) makes at
// most 384 bytes; a {PLAIN} of the longest password, an {SSHA} with a salt
// of 700 bytes fit): a longer one is of no kind, and no more of a line than
// that is kept to be judged.
inline constexpr std::size_t longest_hash = 1024;

kind kind_of(std::string_view field);

// Whether libcrypt itself takes the crypt hash field of kind k as a whole
// hash of its kind: its setting, made the least costly the kind takes (a
// kind with no cost of its own, at its own), gives back a hash of the same
// setting and length. Otherwise why says what is wrong, as kind::why does.
bool libcrypt_takes(std::string_view field, const kind& k, std::string& why);

} // namespace pwfile
