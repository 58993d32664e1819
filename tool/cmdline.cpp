#include "tool/cmdline.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace tool {

namespace {

bool isoption(const char* a)
{
    return a[0] == '-' && a[1] != '\0';
}

// The options, as the parser below takes them.
constexpr std::string_view short_options = "cbDvnhVmC";
constexpr std::string_view with_value = "mC";
constexpr std::string_view long_options[] = {"help", "version", "restored"};

// True if the parser reads a as one or more of pwset's options (a cluster,
// "--", a long option): such a word is always that, whatever file of the
// name a hostile current directory may hold.
bool optionword(const char* a)
{
    if (a[0] != '-' || a[1] == '\0')
        return false;
    if (a[1] == '-') {
        std::string_view name(a + 2);
        name = name.substr(0, name.find('='));
        return name.empty() || std::find(std::begin(long_options), std::end(long_options), name) !=
                                   std::end(long_options);
    }
    for (const char* o = a + 1; *o; ++o) {
        if (short_options.find(*o) == std::string_view::npos)
            return false;
        if (with_value.find(*o) != std::string_view::npos)
            return true; // the rest is its value
    }
    return true;
}

bool exists(const char* path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// A cost: decimal digits only, within unsigned long.
bool number(const char* s, unsigned long& v)
{
    if (*s < '0' || *s > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    v = std::strtoul(s, &end, 10);
    return errno == 0 && *end == '\0';
}

call options(int argc, char** argv)
{
    call c;
    bool batch = false;
    bool del = false;
    bool ver = false;
    bool print = false;
    bool restored = false;
    bool method = false;
    bool cost = false;
    int i = 1;
    for (; i < argc && isoption(argv[i]); ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(a, "--help") == 0) {
            c.what = form::help;
            return c;
        }
        if (std::strcmp(a, "--version") == 0) {
            c.what = form::version;
            return c;
        }
        if (std::strcmp(a, "--restored") == 0) {
            restored = true;
            continue;
        }
        if (a[1] == '-')
            return c; // no other long option
        bool word_done = false;
        for (const char* o = a + 1; *o && !word_done; ++o) {
            switch (*o) {
            case 'h':
                c.what = form::help;
                return c;
            case 'V':
                c.what = form::version;
                return c;
            case 'c':
                c.create = true;
                break;
            case 'b':
                batch = true;
                break;
            case 'D':
                del = true;
                break;
            case 'v':
                ver = true;
                break;
            case 'n':
                print = true;
                break;
            case 'm':
            case 'C': {
                // The argument is the rest of this word, or the next word.
                const char* v = o[1] ? o + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                if (!v)
                    return c;
                if (*o == 'm') {
                    c.method = v;
                    method = true;
                } else if (!number(v, c.cost)) {
                    return c;
                } else {
                    cost = true;
                }
                word_done = true;
                break;
            }
            default:
                return c;
            }
        }
    }
    int left = argc - i;
    char** op = argv + i;
    bool hashes = method || cost;
    if (batch + del + ver + print + restored > 1)
        return c;
    if (restored) {
        if (c.create || hashes || left != 1)
            return c;
        c.what = form::restored;
        c.path = op[0];
        return c;
    }
    if (del || ver) {
        if (c.create || hashes || left != 2)
            return c;
        c.what = del ? form::remove : form::verify;
        c.path = op[0];
        c.user = op[1];
        return c;
    }
    if (print) {
        if (c.create || left < 1 || left > 2)
            return c;
        c.what = form::print;
        c.user = op[0];
        c.password = left == 2 ? op[1] : nullptr;
        return c;
    }
    if (batch) {
        if (left != 1)
            return c;
        c.what = form::batch;
        c.path = op[0];
        return c;
    }
    if (left < 2 || left > 3)
        return c;
    c.what = form::set;
    c.path = op[0];
    c.user = op[1];
    c.password = left == 3 ? op[2] : nullptr;
    return c;
}

} // namespace

call parse(int argc, char** argv)
{
    // Three arguments were always the classic run; a first one that looks
    // like an option, is none of pwset's, and names a file still is.
    if (argc == 4 && !optionword(argv[1]) && (!isoption(argv[1]) || exists(argv[1]))) {
        call c;
        c.what = form::classic;
        c.path = argv[1];
        c.user = argv[2];
        c.password = argv[3];
        return c;
    }
    if (argc > 1 && isoption(argv[1]))
        return options(argc, argv);
    if (argc == 3) {
        call c;
        c.what = form::set;
        c.path = argv[1];
        c.user = argv[2];
        return c;
    }
    call c;
    c.what = form::wrong_count;
    return c;
}

} // namespace tool
