#include "harness.h"
#include "tool/cmdline.h"

#include <gtest/gtest.h>
#include <unistd.h>

using tool::form;

namespace {

struct parsed {
    form what;
    std::string path, user, password, method;
    unsigned long cost;
    bool create;
};

parsed parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "pwset");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    tool::call c = tool::parse(static_cast<int>(args.size()), argv.data());
    return {c.what,
            c.path ? c.path : "-",
            *c.user ? c.user : "-",
            c.password ? c.password : "-",
            std::string(c.method),
            c.cost,
            c.create};
}

TEST(CommandLine, EachFormAndItsOperands)
{
    struct {
        std::vector<std::string> args;
        parsed want;
    } cases[] = {
        {{"pw", "bob", "x"}, {form::classic, "pw", "bob", "x", "des", 0, false}},
        {{"-", "bob", "x"}, {form::classic, "-", "bob", "x", "des", 0, false}},
        // Only the first argument decides: these are still the classic run.
        {{"pw", "-D", "-v"}, {form::classic, "pw", "-D", "-v", "des", 0, false}},
        {{"pw", "bob"}, {form::set, "pw", "bob", "-", "des", 0, false}},
        {{"-m", "bcrypt", "pw", "bob"}, {form::set, "pw", "bob", "-", "bcrypt", 0, false}},
        {{"-mbcrypt", "-C12", "pw", "bob", "x"},
         {form::set, "pw", "bob", "x", "bcrypt", 12, false}},
        {{"-c", "pw", "bob"}, {form::set, "pw", "bob", "-", "des", 0, true}},
        {{"-cm", "sha512", "pw", "bob"}, {form::set, "pw", "bob", "-", "sha512", 0, true}},
        {{"--", "-odd.pw", "bob", "x"}, {form::set, "-odd.pw", "bob", "x", "des", 0, false}},
        {{"-c", "--", "-odd.pw", "bob"}, {form::set, "-odd.pw", "bob", "-", "des", 0, true}},
        {{"-b", "pw"}, {form::batch, "pw", "-", "-", "des", 0, false}},
        {{"-cb", "-m", "md5", "pw"}, {form::batch, "pw", "-", "-", "md5", 0, true}},
        {{"-D", "pw", "bob"}, {form::remove, "pw", "bob", "-", "des", 0, false}},
        {{"-v", "pw", "bob"}, {form::verify, "pw", "bob", "-", "des", 0, false}},
        {{"-n", "bob"}, {form::print, "-", "bob", "-", "des", 0, false}},
        {{"-n", "-m", "yescrypt", "-C", "5", "bob", "x"},
         {form::print, "-", "bob", "x", "yescrypt", 5, false}},
        {{"-h"}, {form::help, "-", "-", "-", "des", 0, false}},
        {{"--help"}, {form::help, "-", "-", "-", "des", 0, false}},
        {{"-V"}, {form::version, "-", "-", "-", "des", 0, false}},
        {{"--version"}, {form::version, "-", "-", "-", "des", 0, false}},
        {{"--restored", "pw"}, {form::restored, "pw", "-", "-", "des", 0, false}},
        {{}, {form::wrong_count, "-", "-", "-", "des", 0, false}},
        {{"pw"}, {form::wrong_count, "-", "-", "-", "des", 0, false}},
        {{"pw", "bob", "x", "y"}, {form::wrong_count, "-", "-", "-", "des", 0, false}},
    };
    for (const auto& c : cases) {
        parsed p = parse(c.args);
        std::string call;
        for (auto& a : c.args)
            call += a + " ";
        EXPECT_EQ(p.what, c.want.what) << call;
        EXPECT_EQ(p.path, c.want.path) << call;
        EXPECT_EQ(p.user, c.want.user) << call;
        EXPECT_EQ(p.password, c.want.password) << call;
        EXPECT_EQ(p.method, c.want.method) << call;
        EXPECT_EQ(p.cost, c.want.cost) << call;
        EXPECT_EQ(p.create, c.want.create) << call;
    }
}

TEST(CommandLine, CallsNoFormTakesAreUsageErrors)
{
    const std::vector<std::string> cases[] = {
        {"-x", "pw", "bob"},
        {"--create", "pw", "bob"},
        {"-m"},
        {"-m", "bcrypt"},
        {"-C", "ten", "pw", "bob"},
        {"-C", "-5", "pw", "bob"},
        {"-C", "99999999999999999999999", "pw", "bob"},
        {"-D", "pw"},
        {"-D", "pw", "bob", "x"},
        {"-D", "-c", "pw", "bob"},
        {"-D", "-m", "md5", "pw", "bob"},
        {"-v", "pw"},
        {"-v", "-C", "5", "pw", "bob"},
        {"-D", "-v", "pw", "bob"},
        {"-b"},
        {"-b", "pw", "bob"},
        {"-b", "-n", "pw"},
        {"-n"},
        {"-n", "-c", "bob"},
        {"-n", "bob", "x", "y"},
        {"-c", "pw"},
        {"-c", "pw", "bob", "x", "y"},
        {"--"},
        {"--", "pw"},
        {"--restored"},
        {"--restored", "pw", "bob"},
        {"--restored", "-c", "pw"},
        {"--restored", "-D", "pw"},
    };
    for (const auto& c : cases) {
        std::string call;
        for (auto& a : c)
            call += a + " ";
        EXPECT_EQ(parse(c).what, form::usage) << call;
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
    std::vector<parsed> got;
    for (const auto& c : cases)
        got.push_back(parse(c.args));
    ASSERT_EQ(chdir(old), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[i].what, cases[i].want) << cases[i].args[0];
    }
    EXPECT_EQ(got[14].path, "-odd.pw");
    EXPECT_EQ(got[14].user, "bob");
}

} // namespace
