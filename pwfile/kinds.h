// What kind of hash an entry's field holds: the one reader of it, for
// checking a password against it, listing a file's entries and judging a
// hash to be set. Each kind is a row of the table of methods.
#pragma once

#include "pwfile/methods.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace pwfile {

struct kind {
    const method* m = &method_of(kindname::unknown); // its row
    unsigned long cost = 0;                          // where the kind has one (0: none)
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
