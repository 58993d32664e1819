#include "tool/cmdline.h"

#include "platform/fd.h"
#include "tool/options.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace tool {

namespace {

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
    if (long_word) {
        // A prefix of more than one: getopt takes none of them.
        std::vector<std::string> may;
        for (const option* o = long_options; o->name; ++o)
            if (std::string_view(o->name).substr(0, name.size() - 2) == name.substr(2))
                may.push_back(std::string("--") + o->name);
        if (may.size() > 1) {
            std::string all;
            for (std::size_t i = 0; i < may.size(); ++i)
                all += (i == 0 ? "" : i + 1 == may.size() ? " or " : ", ") + may[i];
            return usage("option '" + name + "' is ambiguous: it may be " + all);
        }
    }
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
        // A cost's time is said where it is slow, by the form that uses it.
        if (o.cost)
            return decided(c, usage("-m help takes no -C (pwset -n -m METHOD -C COST USER warns "
                                    "where a cost makes each login slow)"));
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
