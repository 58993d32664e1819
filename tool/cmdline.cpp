#include "tool/cmdline.h"

#include "platform/fd.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>

namespace tool {

const std::string_view help_text =
    "pwset sets a user's password in a web server's password file of user:hash lines.\n"
    "\n"
    "  pwset [-c] [-m METHOD] [-C COST] FILE USER\n"
    "                        set USER's password, asked for at a terminal (twice) or read\n"
    "                        as the first line of standard input; bcrypt unless -m says\n"
    "  pwset [-c] [-m METHOD] [-C COST] -b FILE\n"
    "                        set many users' passwords: USER:PASSWORD lines on standard input\n"
    "  pwset -D FILE USER    delete every entry of USER\n"
    "  pwset -v FILE USER    check USER's password (asked for, or standard input)\n"
    "  pwset -l FILE         list FILE's entries: user, kind of hash, cost, what is weak\n"
    "  pwset -n [-m METHOD] [-C COST] USER [PASSWORD]\n"
    "                        print USER's new entry; no file is touched\n"
    "  pwset --restored FILE\n"
    "                        after FILE was restored from a backup because an interrupted\n"
    "                        update was lost: clear the record of that update\n"
    "  pwset FILE USER PASSWORD\n"
    "                        the form old scripts use: DES (only 8 characters count), the\n"
    "                        password visible to other users while it runs\n"
    "\n"
    "  -c, --create          create FILE if it does not exist\n"
    "      --group=GROUP     with -c: the new file's group, and mode 0640 at most,\n"
    "                        so that a server of that group can read it\n"
    "  -m, --method=METHOD   bcrypt (default), yescrypt, sha512, sha256, md5, des;\n"
    "                        -m help lists those this system offers, with their costs\n"
    "  -C, --cost=COST       the method's cost; 0 or none: its default\n"
    "  -b, --batch           USER:PASSWORD lines on standard input\n"
    "  -D, --delete          delete USER\n"
    "  -v, --verify          check USER's password\n"
    "  -n, --print           print the new entry instead of writing it\n"
    "  -l, --list            list the entries\n"
    "      --password-fd=N   read the password from descriptor N (its first line)\n"
    "      --ensure          set a password only where the entry is not already of this\n"
    "                        method and cost, and of this very password (or hash)\n"
    "      --hashed          the password given (a batch: each line's) is a hash to set\n"
    "      --check           say what would change, and write nothing\n"
    "      --restored        clear the record of a lost interrupted update\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n"
    "\n"
    "Exit status: 0 done, 1 failure, 3 verification failed, 4 no such user,\n"
    "5 a hash this system cannot check, 16 usage.\n";

namespace {

constexpr const char* short_options = "+:cbDvnlhVm:C:";
constexpr int restored_opt = 256;
constexpr int password_fd_opt = 257;
constexpr int group_opt = 258;
constexpr int ensure_opt = 259;
constexpr int hashed_opt = 260;
constexpr int check_opt = 261;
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

// True if the parser reads a as one or more of pwset's options (a cluster,
// "--", a long option or the start of one): such a word is always that,
// whatever file of the name a hostile current directory may hold.
bool optionword(const char* a)
{
    if (a[0] != '-' || a[1] == '\0')
        return false;
    if (a[1] == '-') {
        std::string_view name(a + 2);
        name = name.substr(0, name.find('='));
        if (name.empty())
            return true;
        for (const option* o = long_options; o->name; ++o)
            if (std::string_view(o->name).substr(0, name.size()) == name)
                return true;
        return false;
    }
    for (const char* o = a + 1; *o; ++o) {
        const char* at = *o == ':' || *o == '+' ? nullptr : std::strchr(short_options, *o);
        if (!at)
            return false;
        if (at[1] == ':')
            return true; // the rest is its value
    }
    return true;
}

// True if a, after the file, can only have been meant as options: a short
// option alone, a cluster of them with no value glued on, "--", or a long
// option (or a prefix that names only one) with no value. A word that
// parses only as an option with its value glued on ("-mypass") is a word.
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
        return matches == 1;
    }
    for (const char* o = a + 1; *o; ++o) {
        const char* at = *o == ':' || *o == '+' ? nullptr : std::strchr(short_options, *o);
        if (!at)
            return false;
        if (at[1] == ':')
            return o[1] == '\0'; // its value would be the next word
    }
    return true;
}

// A number: decimal digits only, within unsigned long.
bool number(const char* s, unsigned long& v)
{
    const char* e = s + std::strlen(s);
    auto [end, ec] = std::from_chars(s, e, v);
    return s != e && ec == std::errc() && end == e;
}

call usage(std::string why)
{
    call c;
    c.why = std::move(why);
    return c;
}

// The option getopt just read, as it was written: a long one by its name.
std::string named(int opt, int longindex)
{
    if (longindex >= 0)
        return std::string("--") + long_options[longindex].name;
    return std::string("-") + static_cast<char>(opt);
}

// What getopt could not take, naming the word.
call refused(int opt, char** argv)
{
    std::string last = argv[optind - 1];
    bool long_word = last.rfind("--", 0) == 0;
    std::string name =
        long_word ? last.substr(0, last.find('=')) : std::string("-") + static_cast<char>(optopt);
    if (opt == ':')
        return usage("option '" + name + "' needs a value");
    if (long_word && optopt && last.find('=') != std::string::npos)
        return usage("option '" + name + "' takes no value");
    return usage("unknown option '" + name + "'");
}

// What the options said besides the call's own fields.
struct given {
    char form = 0; // the form option given: b, D, v, n, l or R (--restored)
    bool method = false;
    bool cost = false;
};

// c becomes r, which is what the call is: true.
bool decided(call& c, call r)
{
    c = std::move(r);
    return true;
}

// Takes the option getopt just read (opt; longindex names a long one) into
// c and o; true once c is decided.
bool one_option(int opt, int longindex, char** argv, call& c, given& o)
{
    switch (opt) {
    case 'h':
        c.what = form::help;
        return true;
    case 'V':
        c.what = form::version;
        return true;
    case 'c':
        c.create = true;
        return false;
    case group_opt:
        c.group = optarg;
        return false;
    case ensure_opt:
        c.ensure = true;
        return false;
    case hashed_opt:
        c.hashed = true;
        return false;
    case check_opt:
        c.check = true;
        return false;
    case 'm':
        c.method = optarg;
        o.method = true;
        return false;
    case 'C':
        if (!number(optarg, c.cost))
            return decided(c, usage(named(opt, longindex) + ": '" + optarg + "' is not a number"));
        o.cost = true;
        return false;
    case password_fd_opt: {
        unsigned long fd = 0;
        if (!number(optarg, fd) || fd > 1000000)
            return decided(
                c, usage(std::string("--password-fd: '") + optarg + "' is not a descriptor"));
        c.password_fd = static_cast<int>(fd);
        return false;
    }
    case 'b':
    case 'D':
    case 'v':
    case 'n':
    case 'l':
    case restored_opt: {
        char f = opt == restored_opt ? 'R' : static_cast<char>(opt);
        if (o.form && o.form != f)
            return decided(c, usage("only one of -b, -D, -v, -n, -l and --restored may be given"));
        o.form = f;
        return false;
    }
    default: // ':' or '?'
        return decided(c, refused(opt, argv));
    }
}

// Reads the options into c and o; true once c is decided (help, version, a
// usage error).
bool read_options(int argc, char** argv, call& c, given& o)
{
    optind = 0; // all of getopt's state anew (a parse may have ended inside a cluster)
    opterr = 0;
    for (;;) {
        int longindex = -1;
        int opt = getopt_long(argc, argv, short_options, long_options, &longindex);
        if (opt == -1)
            return false;
        if (one_option(opt, longindex, argv, c, o))
            return true;
    }
}

// The options that do not go together, or a form decided by them alone; true
// once c is decided.
bool combination(call& c, const given& o)
{
    if (o.method && ::strcasecmp(c.method.data(), "help") == 0) {
        c.what = form::methods;
        return true;
    }
    if (c.group && !c.create)
        return decided(c, usage("--group takes -c: it is the group of the file -c creates"));
    // What sets passwords may ensure them or take hashes; a delete may be
    // checked too.
    bool setting = o.form == 0 || o.form == 'b';
    if ((c.ensure || c.hashed) && !setting)
        return decided(c, usage("--ensure and --hashed take the set form or -b"));
    if (c.check && !setting && o.form != 'D')
        return decided(c, usage("--check takes the set form, -b or -D"));
    if (c.hashed && (o.method || o.cost))
        return decided(c, usage("--hashed takes no -m or -C: the hash is given"));
    return false;
}

// The operands of the form the options chose.
call take_operands(call c, const given& o, int left, char** op)
{
    bool hashes = o.method || o.cost;
    auto operands = [&](const char* which, const char* takes) {
        return usage(std::string(which) + " takes " + takes);
    };
    switch (o.form) {
    case 'D':
    case 'v': {
        const char* name = o.form == 'D' ? "-D" : "-v";
        if (c.create || hashes)
            return usage(std::string(name) + " takes no -c, -m or -C");
        if (left != 2)
            return operands(name, "FILE USER");
        c.what = o.form == 'D' ? form::remove : form::verify;
        c.path = op[0];
        c.user = op[1];
        return c;
    }
    case 'l':
        if (c.create || hashes)
            return usage("-l takes no -c, -m or -C");
        if (left != 1)
            return operands("-l", "FILE");
        c.what = form::list;
        c.path = op[0];
        return c;
    case 'R':
        if (c.create || hashes)
            return usage("--restored takes no -c, -m or -C");
        if (left != 1)
            return operands("--restored", "FILE");
        c.what = form::restored;
        c.path = op[0];
        return c;
    case 'n':
        if (c.create)
            return usage("-n takes no -c: it touches no file");
        if (left < 1 || left > 2)
            return operands("-n", "USER [PASSWORD]");
        c.what = form::print;
        c.user = op[0];
        c.password = left == 2 ? op[1] : nullptr;
        return c;
    case 'b':
        if (left != 1)
            return operands("-b", "FILE (the lines come on standard input)");
        c.what = form::batch;
        c.path = op[0];
        return c;
    default:
        break;
    }
    if (left < 2 || left > 3)
        return usage("setting a password takes FILE USER [PASSWORD]");
    c.what = form::set;
    c.path = op[0];
    c.user = op[1];
    c.password = left == 3 ? op[2] : nullptr;
    return c;
}

call options(int argc, char** argv)
{
    call c;
    given o;
    if (read_options(argc, argv, c, o) || combination(c, o))
        return c;
    return take_operands(std::move(c), o, argc - optind, argv + optind);
}

} // namespace

call parse(int argc, char** argv)
{
    // Three arguments were always the classic run; a first one that looks
    // like an option, is none of pwset's, and names a file still is.
    if (argc == 4 && !optionword(argv[1]) &&
        (!isoption(argv[1]) || platform::name_exists(argv[1]))) {
        // "site.pw -D bob" would set the password of a user named -D: such a
        // user name or password is given through the forms that read it.
        for (int i : {2, 3})
            if (misplaced(argv[i]))
                return usage(std::string("'") + argv[i] +
                             "' looks like an option: options go before the file (pwset "
                             "[OPTIONS] FILE USER)");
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
