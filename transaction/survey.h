// What the password file holds of the edits' users before it is rewritten:
// how many entries each has and the hash of its first, and --ensure's
// verdict on each, reached without a lock held through any check.
#pragma once

#include "transaction/rewrite.h"
#include "transaction/say.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pwfile {
struct method;
}

namespace transaction {

// What --ensure counts as set already: with hashed, the very hash wanted;
// else the one entry of a user, of method at cost (0: the method's
// default), that the password wanted verifies against.
struct ensure_rule {
    bool hashed = false;
    const pwfile::method* method = nullptr;
    unsigned long cost = 0;
};

// How many entries each edit's user has in fd (edit::found), from its
// start, and the hash field of the first (first, by edit). fd is read from
// its start (its first `size` bytes, where that is not -1) and left there
// for the rewrite; what went wrong names the file as path.
failure entries_of(const std::string& path, int fd, std::vector<edit>& edits,
                   std::vector<std::string>& first, off_t size = -1);

// A check of one user's entry against the password wanted: the field it
// was made of and its verdict.
struct checked {
    std::string field;
    bool done = false;
    bool match = false;
};

// With --ensure: the users whose entries (first, as read) need a check that
// has not been made of those very bytes; none if every verdict is known.
std::vector<std::size_t> unchecked(const std::vector<edit>& edits,
                                   const std::vector<std::string>& first, const ensure_rule& r,
                                   const std::vector<checked>& done);

// Checks the password each of those users wants against its entry. Never
// with a lock held: the entry's cost is not this run's to bound.
void check(const std::vector<edit>& edits, const std::vector<std::string>& first,
           const std::vector<std::size_t>& which, std::vector<checked>& done);

// Which users hold what they want already (their outcome::already), every
// verdict known.
void decide(std::vector<edit>& edits, const std::vector<std::string>& first, const ensure_rule& r,
            const std::vector<checked>& done);

} // namespace transaction
