/*
 * Checks how the command line of the pwset tool is read, and which hashing costs are accepted, by
 * running tables of argument lists through tool::parse and tool::choose_method. An argument list
 * becomes an argv in call_of, and the call that comes back points into that list and into a static
 * array, so it has to be read while the list lives and before the next call_of. For the tables,
 * parse copies the call into plain strings that outlast both, while why keeps just the text of a
 * usage error. One test also changes the working directory of the whole process and must put it
 * back before it checks its results.
 */
#include "harness.h"
#include "tool/cmdline.h"
#include "tool/set.h"

#include <gtest/gtest.h>
#include <unistd.h>

using tool::form;

namespace {

// A call flattened into values that own their text, so it can be kept after the arguments are
// gone. The tables fill it by position, so the order of the fields is part of every row. A "-"
// stands for an operand that was not given; a file really named "-" looks the same here, and the
// form is what tells such rows apart.
struct parsed {
    form what;
    std::string path, user, password, method;
    unsigned long cost;
    bool create;
};

// The call parsed from args (after the program's name).
tool::call call_of(std::vector<std::string>& args)
{
    // Changes the caller's vector, and must come before any pointer is taken: the insertion moves
    // the strings, and short ones hold their bytes inside themselves.
    args.insert(args.begin(), "pwset");
    // Static, so that the array outlives this function; the price is that the next call_of clears
    // it under any earlier call.
    static std::vector<char*> argv; // the call points into it
    argv.clear();
    for (auto& a : args)
        argv.push_back(a.data());
    // Ends the array as main's argv ends, with a null pointer that the count passed below leaves
    // out: for "pw bob" the count is 3 and the array holds 4 pointers.
    argv.push_back(nullptr);
    return tool::parse(static_cast<int>(args.size()), argv.data());
}

// Takes args by value because call_of puts the program's name into them; the rows of the const
// tables stay as they are. The copy lives until the return has turned every pointer into a string.
parsed parse(std::vector<std::string> args)
{
    tool::call c = call_of(args);
    // Path and password are absent when null, the user when it is an empty string, so the user
    // must always point at something. An empty password that was given thus comes out as "" and
    // not as "-", but an empty user cannot be told from a missing one.
    return {c.what,
            c.path ? c.path : "-",
            *c.user ? c.user : "-",
            c.password ? c.password : "-",
            std::string(c.method),
            c.cost,
            c.create};
}

// Compares field by field with EXPECT, which does not stop the test: one bad row shows all its
// wrong fields and the rows after it still run. The joined arguments are the only thing in the
// message that tells which row failed.
void expect_parsed(const std::vector<std::string>& args, const parsed& want)
{
    parsed p = parse(args);
    std::string call;
    for (auto& a : args)
        call += a + " ";
    EXPECT_EQ(p.what, want.what) << call;
    EXPECT_EQ(p.path, want.path) << call;
    EXPECT_EQ(p.user, want.user) << call;
    EXPECT_EQ(p.password, want.password) << call;
    EXPECT_EQ(p.method, want.method) << call;
    EXPECT_EQ(p.cost, want.cost) << call;
    EXPECT_EQ(p.create, want.create) << call;
}

// Three bare words are the classic run, two are a set without a password, and any option or a "--"
// in front makes three words a set as well. In "-cm sha512 pw bob" the c sets create, the m takes
// the next word as its value, and pw and bob are left as file and user. A cost of 0 is what a call
// without -C yields.
TEST(CommandLine, EachFormAndItsOperands)
{
    struct {
        std::vector<std::string> args;
        parsed want;
    } cases[] = {
        {{"pw", "bob", "x"}, {form::classic, "pw", "bob", "x", "", 0, false}},
        {{"-", "bob", "x"}, {form::classic, "-", "bob", "x", "", 0, false}},
        // Dash words that are no option words: still the classic run.
        {{"pw", "-x", "-odd"}, {form::classic, "pw", "-x", "-odd", "", 0, false}},
        {{"pw", "bob"}, {form::set, "pw", "bob", "-", "", 0, false}},
        {{"-m", "bcrypt", "pw", "bob"}, {form::set, "pw", "bob", "-", "bcrypt", 0, false}},
        {{"-mbcrypt", "-C12", "pw", "bob", "x"},
         {form::set, "pw", "bob", "x", "bcrypt", 12, false}},
        {{"-c", "pw", "bob"}, {form::set, "pw", "bob", "-", "", 0, true}},
        {{"-cm", "sha512", "pw", "bob"}, {form::set, "pw", "bob", "-", "sha512", 0, true}},
        {{"--", "-odd.pw", "bob", "x"}, {form::set, "-odd.pw", "bob", "x", "", 0, false}},
        {{"-c", "--", "-odd.pw", "bob"}, {form::set, "-odd.pw", "bob", "-", "", 0, true}},
        {{"-b", "pw"}, {form::batch, "pw", "-", "-", "", 0, false}},
        {{"-cb", "-m", "md5", "pw"}, {form::batch, "pw", "-", "-", "md5", 0, true}},
        {{"-D", "pw", "bob"}, {form::remove, "pw", "bob", "-", "", 0, false}},
        {{"-v", "pw", "bob"}, {form::verify, "pw", "bob", "-", "", 0, false}},
        {{"-n", "bob"}, {form::print, "-", "bob", "-", "", 0, false}},
        {{"-n", "-m", "yescrypt", "-C", "5", "bob", "x"},
         {form::print, "-", "bob", "x", "yescrypt", 5, false}},
        {{"-h"}, {form::help, "-", "-", "-", "", 0, false}},
        {{"--help"}, {form::help, "-", "-", "-", "", 0, false}},
        {{"-V"}, {form::version, "-", "-", "-", "", 0, false}},
        {{"--version"}, {form::version, "-", "-", "-", "", 0, false}},
        {{"--restored", "pw"}, {form::restored, "pw", "-", "-", "", 0, false}},
        {{}, {form::wrong_count, "-", "-", "-", "", 0, false}},
        {{"pw"}, {form::wrong_count, "-", "-", "-", "", 0, false}},
        {{"pw", "bob", "x", "y"}, {form::wrong_count, "-", "-", "-", "", 0, false}},
    };
    for (const auto& c : cases)
        expect_parsed(c.args, c.want);
}

// Values may follow an equals sign or stand as the next word, and a long name may be cut short
// while it fits one option: "--vers" can only be --version, whereas "--ver" is refused in the
// table of usage errors. "help" as a method changes the form, in capitals too, but the word is
// kept as it was typed.
TEST(CommandLine, LongOptionsAndTheirValues)
{
    struct {
        std::vector<std::string> args;
        parsed want;
    } cases[] = {
        {{"--create", "--method=sha512", "pw", "bob"},
         {form::set, "pw", "bob", "-", "sha512", 0, true}},
        {{"--method", "bcrypt", "--cost", "7", "pw", "bob", "x"},
         {form::set, "pw", "bob", "x", "bcrypt", 7, false}},
        {{"--cost=9", "--batch", "pw"}, {form::batch, "pw", "-", "-", "", 9, false}},
        {{"--delete", "pw", "bob"}, {form::remove, "pw", "bob", "-", "", 0, false}},
        {{"--verify", "pw", "bob"}, {form::verify, "pw", "bob", "-", "", 0, false}},
        {{"--print", "-myescrypt", "bob"}, {form::print, "-", "bob", "-", "yescrypt", 0, false}},
        {{"--vers"}, {form::version, "-", "-", "-", "", 0, false}}, // an unambiguous prefix
        {{"-m", "help"}, {form::methods, "-", "-", "-", "help", 0, false}},
        {{"--method=HELP"}, {form::methods, "-", "-", "-", "HELP", 0, false}},
        {{"-c", "--", "--create", "bob"}, {form::set, "--create", "bob", "-", "", 0, true}},
    };
    for (const auto& c : cases)
        expect_parsed(c.args, c.want);
    // Checked apart from the tables because parsed has no field for the descriptor. The vector
    // needs a name of its own, since c points into it.
    std::vector<std::string> a{"--password-fd=7", "-n", "bob"};
    tool::call c = call_of(a);
    EXPECT_EQ(c.what, form::print);
    EXPECT_EQ(c.password_fd, 7);
}

// The reason of a usage error: it names the word.
std::string why(std::vector<std::string> args)
{
    tool::call c = call_of(args);
    return c.what == form::usage ? c.why : "(no usage error)";
}

// A bad letter is named by itself, so "-cx" complains of '-x'. "-C 0" beside "-m help" is refused
// like "-C 5", so a cost that was given must be known as given even when it is 0. "-5" has to be
// turned down by the parser's own check, as strtoul would accept it and wrap it round, and the
// long row of nines is past what 64 bits hold.
TEST(CommandLine, CallsNoFormTakesAreUsageErrorsThatNameTheWord)
{
    struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"-x", "pw", "bob"}, "unknown option '-x'"},
        {{"-cx", "pw", "bob"}, "unknown option '-x'"},
        {{"--bogus", "pw", "bob"}, "unknown option '--bogus'"},
        {{"--create=yes", "pw", "bob"}, "option '--create' takes no value"},
        {{"--c", "pw", "bob"}, "option '--c' is ambiguous: it may be --create, --cost or --check"},
        {{"--ver", "pw", "bob"}, "option '--ver' is ambiguous: it may be --verify or --version"},
        {{"--ver=1", "pw", "bob"}, "option '--ver' is ambiguous: it may be --verify or --version"},
        {{"--h", "pw", "bob"}, "option '--h' is ambiguous: it may be --help or --hashed"},
        {{"-m", "help", "-C", "5"},
         "-m help takes no -C (pwset -n -m METHOD -C COST USER warns where a cost makes each "
         "login slow)"},
        {{"-m", "help", "-C", "0"},
         "-m help takes no -C (pwset -n -m METHOD -C COST USER warns where a cost makes each "
         "login slow)"},
        {{"-C", "5", "--method=HELP"},
         "-m help takes no -C (pwset -n -m METHOD -C COST USER warns where a cost makes each "
         "login slow)"},
        {{"-m"}, "option '-m' needs a value"},
        {{"--method"}, "option '--method' needs a value"},
        {{"-m", "bcrypt"}, "setting a password takes FILE USER [PASSWORD]"},
        {{"-C", "ten", "pw", "bob"}, "-C: 'ten' is not a number"},
        {{"-C", "-5", "pw", "bob"}, "-C: '-5' is not a number"},
        {{"--cost=abc", "pw", "bob"}, "--cost: 'abc' is not a number"},
        {{"-C", "99999999999999999999999", "pw", "bob"},
         "-C: '99999999999999999999999' is not a number"},
        {{"--password-fd=x", "pw", "bob"}, "--password-fd: 'x' is not a descriptor"},
        {{"-D", "pw"}, "-D takes FILE USER"},
        {{"-D", "pw", "bob", "x"}, "-D takes FILE USER"},
        {{"-D", "-c", "pw", "bob"}, "-D takes no -c, -m or -C"},
        {{"-D", "-m", "md5", "pw", "bob"}, "-D takes no -c, -m or -C"},
        {{"-v", "pw"}, "-v takes FILE USER"},
        {{"-v", "-C", "5", "pw", "bob"}, "-v takes no -c, -m or -C"},
        {{"-D", "-v", "pw", "bob"}, "only one of -b, -D, -v, -n, -l and --restored may be given"},
        {{"-b"}, "-b takes FILE (the lines come on standard input)"},
        {{"-b", "pw", "bob"}, "-b takes FILE (the lines come on standard input)"},
        {{"-b", "-n", "pw"}, "only one of -b, -D, -v, -n, -l and --restored may be given"},
        {{"-n"}, "-n takes USER [PASSWORD]"},
        {{"-n", "-c", "bob"}, "-n takes no -c: it touches no file"},
        {{"-n", "bob", "x", "y"}, "-n takes USER [PASSWORD]"},
        {{"-c", "pw"}, "setting a password takes FILE USER [PASSWORD]"},
        {{"-c", "pw", "bob", "x", "y"}, "setting a password takes FILE USER [PASSWORD]"},
        {{"--"}, "setting a password takes FILE USER [PASSWORD]"},
        {{"--", "pw"}, "setting a password takes FILE USER [PASSWORD]"},
        {{"--restored"}, "--restored takes FILE"},
        {{"--restored", "pw", "bob"}, "--restored takes FILE"},
        {{"--restored", "-c", "pw"}, "--restored takes no -c, -m or -C"},
        {{"--restored", "-D", "pw"}, "only one of -b, -D, -v, -n, -l and --restored may be given"},
        // The hash given holds its method and cost: one asked for would be ignored.
        {{"--hashed", "-C", "5", "pw", "bob"}, "--hashed takes no -m or -C: the hash is given"},
        {{"--hashed", "-b", "--cost=12", "pw"}, "--hashed takes no -m or -C: the hash is given"},
        {{"--hashed", "-m", "md5", "pw", "bob"}, "--hashed takes no -m or -C: the hash is given"},
    };
    for (const auto& c : cases) {
        std::string call;
        for (auto& a : c.args)
            call += a + " ";
        // The whole text is compared, so rewording a message in the parser means changing its row
        // here.
        EXPECT_EQ(why(c.args), c.why) << call;
    }
}

TEST(CommandLine, AnOptionWordAfterTheFileIsRefusedNeverMadeALogin)
{
    // "pwset site.pw -D bob" meant a delete: as the classic run it would add
    // the user -D with the password bob. Each option word, as the second
    // and as the third argument, is a usage error; other words stay the
    // classic run's user and password.
    const std::string options[] = {"-c",         "-b",     "-D",
                                   "-v",         "-n",     "-h",
                                   "-V",         "-m",     "-C",
                                   "-cb",        "-cD",    "-bc",
                                   "-cm",        "--",     "--create",
                                   "--method",   "--cost", "--batch",
                                   "--delete",   "--del",  "--verify",
                                   "--print",    "--help", "--version",
                                   "--restored", "--rest", "--password-fd",
                                   "--pass"};
    for (const auto& word : options) {
        // Indexes into args before the program's name is put in front: 1 is the user's place and 2
        // the password's, which are argv[2] and argv[3] later.
        for (int at : {1, 2}) {
            std::vector<std::string> args{"site.pw", "bob", "pw"};
            args[at] = word;
            std::string what = "site.pw " + args[1] + " " + args[2];
            EXPECT_EQ(why(args), "'" + word +
                                     "' looks like an option: options go before the file (pwset "
                                     "[OPTIONS] FILE USER)")
                << what;
        }
    }
    // Words that stay a user or a password although some resemble options. Those with a value
    // attached ("-C5", "-cmdes", "--method=md5") are let through, and so are prefixes that fit
    // several options: "--p" may be --print or --password-fd, while "--pass" fits one and is
    // refused above.
    const std::string words[] = {"-odd",         "-x",  "--bogus", "-mypass", "-C5", "-cmdes",
                                 "--method=md5", "--p", "--c",     "-",       "-c-", "x-D"};
    for (const auto& word : words) {
        for (int at : {1, 2}) {
            std::vector<std::string> args{"site.pw", "bob", "pw"};
            args[at] = word;
            parsed p = parse(args);
            EXPECT_EQ(p.what, form::classic) << "site.pw " << args[1] << " " << args[2];
            // The word must land unchanged in the place it was given. For the word "-" this would
            // hold for a missing operand too, so there the check of the form is the one that
            // counts.
            EXPECT_EQ(at == 1 ? p.user : p.password, word);
        }
    }
}

TEST(CommandLine, AnOptionIsAnOptionWhateverFileHasItsName)
{
    // A hostile current directory holds a file of every such name; a first
    // argument that is one of the options still means that option, and
    // only a dash-named file that is no option stays the classic run.
    harness::scratch s;
    const std::string planted[] = {"-D",  "-v",       "-n",      "-c",        "-b",     "-h",
                                   "-V",  "--",       "--help",  "--version", "-cD",    "-mdes",
                                   "-C5", "--help=x", "-odd.pw", "-x",        "--bogus"};
    for (const auto& name : planted)
        harness::spit(s.path(name), "");
    char old[4096];
    // Asserted before the directory changes: without the old path there would be no way back for
    // the tests that run later in this process.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(s.dir().c_str()), 0);
    struct {
        std::vector<std::string> args;
        form want;
    } cases[] = {
        {{"-D", "pw", "bob"}, form::remove},
        {{"-v", "pw", "bob"}, form::verify},
        {{"-n", "bob", "x"}, form::print},
        {{"-c", "pw", "bob"}, form::set},
        {{"--", "pw", "bob"}, form::set},
        {{"-b", "pw", "x"}, form::usage},
        {{"-h", "pw", "x"}, form::help},
        {{"-V", "pw", "x"}, form::version},
        {{"--help", "pw", "x"}, form::help},
        {{"--version", "pw", "x"}, form::version},
        {{"-cD", "pw", "x"}, form::usage},
        {{"-mdes", "pw", "x"}, form::set},
        {{"-C5", "pw", "x"}, form::set},
        {{"--help=x", "pw", "x"}, form::usage},
        // Names no option: existing files, so the classic run as always.
        {{"-odd.pw", "bob", "x"}, form::classic},
        {{"-x", "bob", "x"}, form::classic},
        {{"--bogus", "bob", "x"}, form::classic},
    };
    // Results are gathered first and checked after the return to the old directory, because a
    // failed ASSERT between the two chdir calls would leave the test with the process still in the
    // scratch directory.
    std::vector<parsed> got;
    for (const auto& c : cases)
        got.push_back(parse(c.args));
    ASSERT_EQ(chdir(old), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[i].what, cases[i].want) << cases[i].args[0];
    }
    // Row 14, counted from 0, is the one for "-odd.pw"; a row added before it shifts this index.
    EXPECT_EQ(got[14].path, "-odd.pw");
    EXPECT_EQ(got[14].user, "bob");
}

// Each range is tried on both sides of its ends: bcrypt takes 4 to 31 and refuses 3 and 32. Its
// cost 0 is accepted although it lies below 4, since 0 is also what a call without -C carries. des
// and md5 refuse even a cost of 1.
TEST(HashingPolicy, CostsAreTakenAtBothEndsOfTheirRangesAndRefusedPastThem)
{
    struct {
        const char* method;
        unsigned long cost;
        bool taken;
    } cases[] = {
        {"sha256", 999, false},      {"sha256", 1000, true},
        {"sha256", 999999999, true}, {"sha256", 1000000000, false},
        {"sha512", 999, false},      {"sha512", 1000, true},
        {"sha512", 999999999, true}, {"sha512", 1000000000, false},
        {"bcrypt", 3, false},        {"bcrypt", 4, true},
        {"bcrypt", 31, true},        {"bcrypt", 32, false},
        {"yescrypt", 1, true},       {"yescrypt", 11, true},
        {"yescrypt", 12, false},     {"des", 1, false},
        {"md5", 1, false},           {"bcrypt", 0, true},
    };
    for (const auto& c : cases) {
        tool::call call;
        call.method = c.method;
        call.cost = c.cost;
        const pwfile::method* m = nullptr;
        transaction::failure f = tool::choose_method(call, m);
        // A failure that tests true means refused, so its negation is compared with taken; the
        // failure's text goes into the message to show why a cost was turned down.
        EXPECT_EQ(!f, c.taken) << c.method << " " << c.cost << ": " << f.text;
    }
}

} // namespace
