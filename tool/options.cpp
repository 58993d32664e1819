/*
 * Holds the option tables and sorts a command-line word against them without running the parser.
 * optionword and misplaced walk the same two tables, so an option added there is recognised by
 * both. optionword asks whether a word could be read as options; misplaced is stricter and turns
 * down ambiguous prefixes and glued-on values.
 */
#include "tool/options.h"

#include <cstring>
#include <string_view>

namespace tool {

// The leading + stops getopt_long at the first word that is not an option; the : after it makes a
// missing value come back as ':' instead of '?'.
const char* const short_options = "+:cbDvnlhVm:C:";
const option long_options[] = {
    {"create", no_argument, nullptr, 'c'},
    {"method", required_argument, nullptr, 'm'},
    {"cost", required_argument, nullptr, 'C'},
    {"batch", no_argument, nullptr, 'b'},
    {"delete", no_argument, nullptr, 'D'},
    {"verify", no_argument, nullptr, 'v'},
    {"print", no_argument, nullptr, 'n'},
    {"list", no_argument, nullptr, 'l'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"restored", no_argument, nullptr, restored_opt},
    {"password-fd", required_argument, nullptr, password_fd_opt},
    {"group", required_argument, nullptr, group_opt},
    {"ensure", no_argument, nullptr, ensure_opt},
    {"hashed", no_argument, nullptr, hashed_opt},
    {"check", no_argument, nullptr, check_opt},
    {nullptr, 0, nullptr, 0},
};

bool isoption(const char* a)
{
    return a[0] == '-' && a[1] != '\0';
}

bool optionword(const char* a)
{
    if (a[0] != '-' || a[1] == '\0')
        return false;
    if (a[1] == '-') {
        std::string_view name(a + 2);
        name = name.substr(0, name.find('='));
        if (name.empty())
            return true;
        // An ambiguous prefix counts too: --ver fits both verify and version.
        for (const option* o = long_options; o->name; ++o)
            if (std::string_view(o->name).substr(0, name.size()) == name)
                return true;
        return false;
    }
    for (const char* o = a + 1; *o; ++o) {
        // ':' and '+' stand in short_options as syntax, so strchr would find them though neither
        // is an option.
        const char* at = *o == ':' || *o == '+' ? nullptr : std::strchr(short_options, *o);
        if (!at)
            return false;
        if (at[1] == ':')
            return true; // the rest is its value
    }
    return true;
}

bool misplaced(const char* a)
{
    if (a[0] != '-' || a[1] == '\0')
        return false;
    if (a[1] == '-') {
        std::string_view name(a + 2);
        if (name.empty())
            return true;
        if (name.find('=') != std::string_view::npos)
            return false;
        int matches = 0;
        for (const option* o = long_options; o->name; ++o) {
            if (std::string_view(o->name) == name)
                return true;
            matches += std::string_view(o->name).substr(0, name.size()) == name;
        }
        // --ver matches two names and gives false; --veri matches one and gives true.
        return matches == 1;
    }
    for (const char* o = a + 1; *o; ++o) {
        const char* at = *o == ':' || *o == '+' ? nullptr : std::strchr(short_options, *o);
        if (!at)
            return false;
        // So -bC gives true and -bC12 false.
        if (at[1] == ':')
            return o[1] == '\0'; // its value would be the next word
    }
    return true;
}

} // namespace tool
