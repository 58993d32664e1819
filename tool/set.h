// The hashing policy of the forms with options: which method, at what cost,
// and what is said of a hash that could not be made.
#pragma once

#include <string_view>

#include "pwfile/methods.h"
#include "tool/cmdline.h"
#include "transaction/say.h"

#include <string>

namespace tool {

// The method and cost of c (its form's default when none is given),
// checked before anything is read.
failure choose_method(const call& c, const pwfile::method*& m);

// Whether hash can be set as user's entry with --hashed: a kind -v can
// check, that fits an entry.
failure settable_hash(std::string_view user, std::string_view hash);

// The group --group names (-1 without it), or a usage error.
failure choose_group(const call& c, long& group);

// The checks a form that sets passwords makes before it asks for them: the
// file must be there (or be made with -c) and be one a run may write.
failure check_pwfile(const call& c);

// What went wrong with a hash, if anything did.
failure hashed(pwfile::hashres r, const pwfile::method& m, unsigned long cost);

// Warns where one hash with m at cost took more than 0.1 s here: a server
// pays that at every login.
void warn_slow(const pwfile::method& m, unsigned long cost, double seconds);

// Warns that m is a fast hash, where it is one a server checks only too
// quickly (md5, apr1, des).
void warn_fast(const pwfile::method& m);

// Whether m (des) drops the high bit of a byte of pw that counts.
bool high_bit_counts(const pwfile::method& m, std::string_view pw);

// Warns, where m reads only the first bytes of a password (des: 8, bcrypt:
// 72), that the longest given is cut; and with high_bit, that des drops the
// eighth bit of a byte that counts.
void warn_long(const pwfile::method& m, std::size_t longest, bool high_bit);

} // namespace tool
