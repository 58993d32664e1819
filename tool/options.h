// The options pwset knows, as getopt_long is given them, and how a word of
// the command line is told for one.
#pragma once

#include <getopt.h>

namespace tool {

extern const char* const short_options;
extern const option long_options[];

// The long options without a short one.
enum : int {
    restored_opt = 256,
    password_fd_opt,
    group_opt,
    ensure_opt,
    hashed_opt,
    check_opt,
};

// Whether a begins with "-" and is more than that.
bool isoption(const char* a);

// True if the parser reads a as one or more of pwset's options (a cluster,
// "--", a long option or the start of one): such a word is always that,
// whatever file of the name a hostile current directory may hold.
bool optionword(const char* a);

// True if a, after the file, can only have been meant as options: a short
// option alone, a cluster of them with no value glued on, "--", or a long
// option (or a prefix that names only one) with no value. A word that
// parses only as an option with its value glued on ("-mypass") is a word.
bool misplaced(const char* a);

} // namespace tool
