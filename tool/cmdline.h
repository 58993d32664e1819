// The command line, parsed into one description of the call.
//
//   pwset FILE USER PASSWORD          the classic run
//   pwset [-c] [-m METHOD] [-C COST] FILE USER [PASSWORD]
//   pwset [-c] [-m METHOD] [-C COST] -b FILE
//   pwset -D FILE USER
//   pwset -v FILE USER
//   pwset -n [-m METHOD] [-C COST] USER [PASSWORD]
//   pwset -l FILE
//   pwset --restored FILE
//   pwset -m help
//   pwset -h | --help     pwset -V | --version
//
// Every form but the classic one takes a call that was an error before
// there were options, so a classic call keeps doing what it always did:
// three arguments are the classic run unless the first is one of the
// options, or begins with "-" and names no existing file.
#pragma once

#include <string>
#include <string_view>

namespace tool {

enum class form {
    classic,  // FILE USER PASSWORD, nothing else
    set,      // one user's password, given or read
    batch,    // USER:PASSWORD lines on standard input
    remove,   // -D
    verify,   // -v
    print,    // -n
    list,     // -l: the entries and what is weak in each
    restored, // --restored: clear the record of a lost interrupted update
    methods,  // -m help: the methods this system offers
    help,
    version,
    wrong_count, // no option, and neither two nor three arguments
    usage,       // anything else the forms do not take: `why` says what
};

struct call {
    form what = form::usage;
    std::string why;             // form::usage: what is wrong, naming the word
    char* path = nullptr;        // the password file (converted in place later)
    const char* user = "";       // "" also for the forms that name no user
    char* password = nullptr;    // the argument, to be copied and wiped; null: read it
    std::string_view method;     // empty: the form's default
    unsigned long cost = 0;      // 0: the method's default
    bool create = false;         // -c
    int password_fd = -1;        // --password-fd: read the password there
    const char* group = nullptr; // --group: the group of a file -c creates
    bool ensure = false;         // --ensure: only users whose entry is not already as it would be
    bool hashed = false;         // --hashed: what is given as the password is the hash
    bool check = false;          // --check: say what would change, write nothing
};

call parse(int argc, char** argv);

// What pwset --help says.
extern const std::string_view help_text;

} // namespace tool
