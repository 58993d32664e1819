// The forms with options, end to end: the password read from standard input
// or a terminal, the hash methods, delete, verify, create, batch and print.
#include "harness.h"
#include "platform/namedlock.h"
#include "transaction/lock.h"

#include <algorithm>
#include <crypt.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <xxhash.h>

using namespace harness;

namespace {

// Runs pwset with text on its standard input.
result fed(const std::vector<std::string>& args, const std::string& input, const scratch& s)
{
    // The input file sits beside the scratch directory, its name being the directory's plus ".in",
    // and not inside it, so tests that list the directory with names() see what pwset left there
    // and nothing of the test's own.
    std::string in = s.dir() + ".in";
    spit(in, input);
    result r = pwset(args, {.cwd = s.dir(), .in_child = [in] {
                                int fd = open(in.c_str(), O_RDONLY);
                                // dup2 puts the file on descriptor 0 and the first descriptor is
                                // closed again, so the run starts with the input open once.
                                // Standard input is then a regular file, neither a pipe nor a
                                // terminal, and no prompt is expected from a run started here.
                                dup2(fd, 0);
                                close(fd);
                            }});
    // Removed after the run has ended, since the child opens the file by name. Nothing of it
    // outlives the call, which may be repeated with other input in the same scratch directory.
    std::remove(in.c_str());
    return r;
}

// The hash of user's line in a file.
std::string hash_of(const std::string& bytes, const std::string& user)
{
    // The prefix test includes the colon, so "bob" does not match a line "bobby:4". The first
    // matching line wins, as later entries of a user are ignored by the tests that call this.
    for (auto& l : crlf_lines(bytes))
        if (l.rfind(user + ":", 0) == 0)
            return l.substr(user.size() + 1);
    // A missing user and an empty hash field both come back as an empty string. Callers tell them
    // apart, where it matters, by counting the lines or by checking the hash afterwards.
    return "";
}

// Waits up to 5 s for the terminal's echo to be on (or off): what a run set.
// Text typed before a run turns it off would be flushed.
bool echo_is(int slave, bool on)
{
    for (long long until = now_ms() + 5000; now_ms() < until;) {
        // A failed tcgetattr counts as "not yet" and is tried again until the time is up. The
        // parent keeps its own slave descriptor open, so the settings can be read whether or not
        // the run still lives.
        termios tio{};
        if (tcgetattr(slave, &tio) == 0 && bool(tio.c_lflag & ECHO) == on)
            return true;
        sched_yield();
    }
    return false;
}

TEST(Forms, ThePasswordIsTheFirstLineOfStandardInput)
{
    // The line end is optional and may be LF or CRLF. A CR is dropped just before the LF and
    // nowhere else: "s3cret\r\n" gives "s3cret", while "a\rb\n" keeps its CR and gives a password
    // of three bytes.
    struct {
        std::string input;
        std::string pw;
    } cases[] = {
        {"s3cret\n", "s3cret"},       {"s3cret\r\n", "s3cret"},       {"s3cret", "s3cret"},
        {"first\nsecond\n", "first"}, {"with space\n", "with space"}, {"a\rb\n", "a\rb"},
    };
    for (const auto& c : cases) {
        scratch s;
        // The file is written with LF ends and read back with crlf_lines, because an update writes
        // the lines it keeps with CRLF too: "a:1\n" comes back as "a:1\r\n".
        spit(s.path("pw"), "a:1\nbob:old\n");
        result r = fed({"pw", "bob"}, c.input, s);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "Changing password for user bob\n");
        auto l = crlf_lines(slurp(s.path("pw")));
        EXPECT_EQ(l.size(), 2u) << c.input;
        // EXPECT and continue stand in for ASSERT, which would end the whole test. The other
        // inputs still run, and l[0] below is never read from a file with the wrong number of
        // lines.
        if (l.size() != 2u)
            continue;
        EXPECT_EQ(l[0], "a:1");
        std::string h = hash_of(slurp(s.path("pw")), "bob");
        // rfind with position 0 is a prefix test: it looks at the start of the string and nowhere
        // else, and gives 0 on a match. The same idiom serves throughout these tests.
        EXPECT_EQ(h.rfind("$2y$05$", 0), 0u) << "bcrypt at its own cost by default: " << h;
        EXPECT_TRUE(verifies(c.pw, h)) << c.input;
        // The password file must be alone in the directory: a temp file left by the rewrite would
        // show up as a second name.
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
    }
}

// The method that makes hashes of this prefix, for its warnings.
std::string hash_name(const std::string& prefix)
{
    // Three methods are known here, those expected to draw the fast-hash warning. An empty prefix
    // stands for des, whose hashes have none. Other prefixes give "?", which makes a warning text
    // that no run prints, so a fast-hash warning for sha512, say, fails the comparison.
    return prefix == "$1$" ? "md5" : prefix == "$apr1$" ? "apr1" : prefix.empty() ? "des" : "?";
}

TEST(Forms, EveryMethodMakesAHashThatVerifies)
{
    // An empty method or cost means the option is left out. The prefix shows which method and cost
    // made the hash: "$5$rounds=6000$" for a cost that was given, plain "$5$" for the default. For
    // des the prefix is empty and matches whatever is there, so that row rests on the two
    // verifications alone.
    struct {
        const char* method;
        const char* cost;
        std::string prefix;
    } cases[] = {
        {"des", "", ""},
        {"md5", "", "$1$"},
        {"sha256", "", "$5$"},
        {"sha256", "6000", "$5$rounds=6000$"},
        {"sha256", "1000", "$5$rounds=1000$"},
        {"sha512", "", "$6$"},
        {"sha512", "0", "$6$"}, // 0: the method's own default
        {"bcrypt", "", "$2y$05$"},
        {"bcrypt", "4", "$2y$04$"},
        {"yescrypt", "", "$y$"},
        {"yescrypt", "1", "$y$"},
        {"yescrypt", "11", "$y$"},
        {"", "", "$2y$05$"}, // no -m: bcrypt
        // The names other tools use, in any case.
        {"DES", "", ""},
        {"descrypt", "", ""},
        {"MD5", "", "$1$"},
        {"md5crypt", "", "$1$"},
        {"apr1", "", "$apr1$"},
        {"APR1", "", "$apr1$"},
        {"SHA256", "", "$5$"},
        {"sha-256", "", "$5$"},
        {"sha256crypt", "", "$5$"},
        {"SHA512", "", "$6$"},
        {"sha-512", "", "$6$"},
        {"sha512crypt", "", "$6$"},
        {"blowfish", "", "$2y$05$"},
        {"BCRYPT", "6", "$2y$06$"},
        {"YESCRYPT", "", "$y$"},
    };
    for (const auto& c : cases) {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        std::vector<std::string> args;
        if (*c.method)
            args.insert(args.end(), {"-m", c.method});
        if (*c.cost)
            args.insert(args.end(), {"-C", c.cost});
        // The operands come after the options, whichever of them were added. Both options may be
        // absent, as in the row with two empty strings, which leaves just the file and the user.
        args.insert(args.end(), {"pw", "bob"});
        result r = fed(args, "Pa55-w0!\n", s);
        SCOPED_TRACE(std::string(c.method) + " " + c.cost);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "Adding user bob\n");
        // The highest costs may be warned of as slow, the fast hashes as
        // fast; nothing else is said.
        EXPECT_TRUE(r.err.empty() || r.err.rfind("pwset: Warning: each login will take", 0) == 0 ||
                    r.err == "pwset: Warning: " + hash_name(c.prefix) +
                                 " is a fast hash: a stolen file is easy to guess passwords "
                                 "from.\n")
            << r.err;
        std::string h = hash_of(slurp(s.path("pw")), "bob");
        EXPECT_EQ(h.rfind(c.prefix, 0), 0u) << h;
        EXPECT_TRUE(verifies("Pa55-w0!", h)) << h;
        // The two passwords differ in their eighth and last byte. DES reads eight bytes, so the
        // difference still counts for it, and one wrong password serves for the whole table. A
        // longer one differing in its ninth byte would verify with des.
        EXPECT_FALSE(verifies("Pa55-w0?", h)) << h;
    }
}

TEST(Forms, SaltsComeFromTheRandomSourceNotTheClock)
{
    // Within one second the classic run repeats its salt; these never do.
    scratch s;
    // The file is not named in the runs below: -n prints its entry and takes a user name alone.
    spit(s.path("pw"), "");
    std::set<std::string> salts;
    for (int i = 0; i < 6; ++i) {
        result r = fed({"-n", "-m", "des", "bob"}, "same\n", s);
        ASSERT_EQ(r.status, 0);
        // The output is "bob:" and the hash, so offset 4 is where the hash starts, and a
        // traditional DES hash begins with its salt of two characters.
        salts.insert(r.out.substr(4, 2));
    }
    // One repeat among six is allowed, since a DES salt has just 64 * 64 = 4096 values. Six draws
    // make 15 pairs, so two equal salts turn up by chance in about 0.4 % of runs. A salt taken
    // from the second would give one or two values and fail.
    EXPECT_GE(salts.size(), 5u);
}

TEST(Forms, BadMethodsCostsAndPasswordsTouchNothing)
{
    // Wrong methods and costs end with status 16, and input that cannot be used ends with 1. Out
    // holds the message without its "pwset: " start, or the normal output where the status is 0.
    // The input with a NUL is built with an explicit length of 9, as a plain C string would end at
    // the NUL and the case would test the password "nul" instead.
    struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
    } cases[] = {
        {{"-m", "argon2", "pw", "bob"},
         "x\n",
         16,
         "Unknown hash method argon2 (there are des, md5, apr1, sha256, sha512, bcrypt, yescrypt; "
         "pwset -m help lists those this system offers).\n"},
        {{"-m", "bcrypt", "-C", "3", "pw", "bob"},
         "x\n",
         16,
         "Cost 3 is out of range for bcrypt (4 to 31).\n"},
        {{"-m", "sha512", "-C", "999", "pw", "bob"},
         "x\n",
         16,
         "Cost 999 is out of range for sha512 (1000 to 999999999).\n"},
        {{"-m", "yescrypt", "-C", "12", "pw", "bob"},
         "x\n",
         16,
         "Cost 12 is out of range for yescrypt (1 to 11).\n"},
        {{"-C", "32", "pw", "bob"}, "x\n", 16, "Cost 32 is out of range for bcrypt (4 to 31).\n"},
        {{"-C", "3", "pw", "bob"}, "x\n", 16, "Cost 3 is out of range for bcrypt (4 to 31).\n"},
        {{"-m", "sha256", "-C", "1000000000", "pw", "bob"},
         "x\n",
         16,
         "Cost 1000000000 is out of range for sha256 (1000 to 999999999).\n"},
        {{"-m", "des", "-C", "5", "pw", "bob"}, "x\n", 16, "Hash method des takes no cost.\n"},
        {{"pw", "bob"}, "", 1, "No password given.\n"},
        {{"pw", "bob"}, "\n", 1, "empty password refused\n"},
        {{"-n", "bob"}, "\n", 1, "empty password refused\n"},
        {{"pw", ""}, "x\n", 1, "empty user name refused\n"},
        {{"-n", "", "x"}, "", 1, "empty user name refused\n"},
        {{"-D", "pw", ""}, "", 1, "empty user name refused\n"},
        {{"-m", "sha512", "pw", "bob"},
         std::string(512, 'p') + "\n",
         1,
         "Password is longer than 511 characters.\n"},
        {{"-m", "sha512", "pw", "bob"},
         std::string(511, 'p') + "\n",
         0,
         "Changing password for user bob\n"},
        // A CR ends the longest password only as the line's end.
        {{"-m", "sha512", "pw", "bob"},
         std::string(511, 'p') + "\r\n",
         0,
         "Changing password for user bob\n"},
        {{"-m", "sha512", "pw", "bob"},
         std::string(511, 'p') + "\rx\n",
         1,
         "Password is longer than 511 characters.\n"},
        {{"pw", "bob"},
         std::string("nul\0byte\n", 9),
         1,
         "Password must not contain a NUL byte.\n"},
        {{"-n", "bob"},
         std::string(512, 'p') + "\n",
         1,
         "Password is longer than 511 characters.\n"},
        {{"-v", "pw", "bob"},
         std::string(512, 'p') + "\n",
         1,
         "Password is longer than 511 characters.\n"},
        {{"pw", "bo:b"}, "x\n", 1, "User name must not contain ':' or a line end.\n"},
        {{"pw", "#bob"}, "x\n", 1, "User name must not begin with '#'.\n"},
    };
    for (const auto& c : cases) {
        // A new directory and file for each row: the rows that succeed rewrite the entry, and the
        // next row must start from "bob:old" again.
        scratch s;
        spit(s.path("pw"), "bob:old\n");
        result r = fed(c.args, c.input, s);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.status, c.status);
        // Only results on standard output; failures on standard error.
        EXPECT_EQ(r.out, c.status ? "" : c.out);
        EXPECT_EQ(r.err, c.status ? as_error(c.out) : "");
        // Rows with status 0 did change the file, so the check that it is untouched is for the
        // refused ones.
        if (c.status == 0)
            continue;
        // The untouched file still has its LF end. A rewrite would have turned it into CRLF, so
        // the byte comparison also catches one that kept the same entries.
        expect_untouched(s, "pw", "bob:old\n");
    }
}

TEST(Forms, APasswordLongerThanItsMethodReadsIsWarnedOfOnlyInTheOptionForms)
{
    // des counts bytes, 8 of them, and of each only 7 bits; and it is fast.
    const std::string fast =
        "pwset: Warning: des is a fast hash: a stolen file is easy to guess passwords from.\n";
    const std::string cut =
        "pwset: Warning: only the first 8 bytes of a password count with des.\n";
    const std::string bits = "pwset: Warning: des drops the eighth bit of each byte: a character "
                             "outside ASCII (two to four bytes) matches other characters.\n";
    // The table's rows run in both forms against this one file. Bob is added by the first run and
    // changed by those after it, which makes no difference to standard error, and that is what is
    // compared here.
    scratch s;
    spit(s.path("pw"), "");
    // The expected text is joined in the order the warnings are printed: the cut, the eighth bit,
    // the fast hash. The eighth bit is judged on the bytes that count: in "12345678é" the é starts
    // at byte nine and draws no such warning, while in "1234567é" its first byte is the eighth and
    // does.
    struct {
        std::string pw;
        std::string err;
    } des_cases[] = {
        {"123456789", cut + fast},
        {"12345678", fast},
        {"\xc3\xa9t\xc3\xa9", bits + fast},           // été: 5 bytes, all counting
        {"1234567\xc3\xa9", cut + bits + fast},       // the é cut in two
        {"12345678\xc3\xa9", cut + fast},             // no high bit among the eight
        {std::string("1234567\x80", 8), bits + fast}, // a byte that is no character
    };
    for (const auto& c : des_cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-m", "des", "pw", "bob"}, {"-b", "-m", "des", "pw"}}) {
            // A batch's longest password is warned of wherever it stands.
            result r = fed(args, args[0] == "-b" ? "bob:" + c.pw + "\ncarol:1\n" : c.pw + "\n", s);
            EXPECT_EQ(r.status, 0) << args[0] << " " << c.pw;
            EXPECT_EQ(r.err, c.err) << args[0] << " " << c.pw;
        }
    }
    // With the password as the third operand the run stays silent, although the same password
    // draws three warnings with -m des. Scripts that call this form and look at standard error see
    // no new text.
    result classic = pwset({"pw", "bob", "1234567\xc3\xa9"}, {.cwd = s.dir()});
    EXPECT_EQ(classic.status, 0);
    EXPECT_EQ(classic.err, "");
    result bcrypt = fed({"pw", "bob"}, "123456789\n", s);
    EXPECT_EQ(bcrypt.err, "");
    // bcrypt reads 72 bytes: a 73rd is warned of, in a batch too.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pw", "bob"}, {"-b", "pw"}, {"-n", "bob"}}) {
        // The two lengths stand on either side of the limit: 72 bytes are read whole and draw
        // nothing, 73 lose their last byte and draw the warning. In the batch carol's short
        // password follows, as above.
        for (std::size_t n : {72, 73}) {
            std::string pw(n, 'p');
            result r = fed(args, args[0] == "-b" ? "bob:" + pw + "\ncarol:1\n" : pw + "\n", s);
            EXPECT_EQ(r.status, 0) << args[0] << " " << n;
            EXPECT_EQ(r.err, n == 72
                                 ? ""
                                 : "pwset: Warning: only the first 72 bytes of a password count "
                                   "with bcrypt.\n")
                << args[0] << " " << n;
        }
    }
}

TEST(Forms, ACostThatMakesEveryLoginSlowIsWarnedOf)
{
    // bcrypt at cost 13 takes some tenths of a second on any machine: each
    // login a server checks pays it. Its default takes a millisecond.
    const std::regex slow("pwset: Warning: each login will take about [0-9]+\\.[0-9] s on the "
                          "server: one hash with bcrypt at cost 13 takes that here\\.\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-C", "13", "pw", "bob"},
                                                 {"-C", "13", "-b", "pw"},
                                                 {"-C", "13", "-n", "bob"}}) {
        scratch s;
        spit(s.path("pw"), "");
        // The third word tells the forms apart: "-b" needs the user in front of the password,
        // while "pw" and "-n" take the password alone.
        result r = fed(args, (args[2] == "-b" ? "bob:" : "") + std::string("pw\n"), s);
        EXPECT_EQ(r.status, 0) << args[2] << ": " << r.err;
        EXPECT_TRUE(std::regex_match(r.err, slow)) << args[2] << ": " << r.err;
    }
    // The counterpart without -C: at bcrypt's default cost nothing is printed at all.
    scratch s;
    spit(s.path("pw"), "");
    result r = fed({"pw", "bob"}, "pw\n", s);
    EXPECT_EQ(r.err, "");
}

TEST(Forms, AHashHeldUpByABusyMachineIsNoSlowCost)
{
    // What a login costs the server is the processor time of one hash: each
    // bcrypt hash at a quick cost held up here 0.3 s (the probe holds it in
    // crypt, as a loaded machine would) is warned of by no form, and -m help
    // says bcrypt's own time.
    NEEDS_PRELOAD();
    struct {
        std::vector<std::string> args;
        std::string input;
        int holds; // bcrypt hashes made
    } cases[] = {
        {{"-n", "bob"}, "pw\n", 1},
        {{"-C", "6", "-b", "pw"}, "bob:pw\n", 2}, // the cost timed, then the user's hash
        {{"-m", "help"}, "", 1},
    };
    for (const auto& c : cases) {
        scratch s;
        spit(s.path("pw"), "");
        // The FIFO is the gate. The probe in the child opens it for reading inside crypt and waits
        // there, so the test decides how long a hash is held up.
        const std::string fifo = s.path("hold");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Counts the hashes that were held and let go. It lives outside the callback so that the
        // check after the run can compare it with the number expected. Without that, a run whose
        // hashes never reached the probe would pass for the wrong reason.
        int held = 0;
        result r = pwset(
            c.args, {.cwd = s.dir(),
                     .input = c.input,
                     .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_CHECK=$2y$", "PROBE_HOLD=" + fifo},
                     .started = [&](pid_t) {
                         // One turn per hash, in the order the run makes them. The batch has two:
                         // the first from timing the cost, the second for bob's entry. The next
                         // turn waits until another hash opens the FIFO.
                         for (; held < c.holds; ++held) {
                             // Once the hash waits in the probe's open.
                             int fd = -1;
                             // Opening a FIFO for writing with O_NONBLOCK fails while nobody has
                             // it open for reading. The first open that succeeds therefore proves
                             // that a hash is waiting, with no guess at how long that takes. After
                             // 5 s the loop gives up.
                             for (long long until = now_ms() + 5000; fd < 0 && now_ms() < until;
                                  sched_yield())
                                 fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                             // Giving up leaves held below the expected count, which the check
                             // after the run reports.
                             if (fd < 0)
                                 return;
                             // The hash is held for 0.3 s of real time while using next to no
                             // processor time. A run that timed its hash by the clock would take
                             // it for a slow cost and print the warning.
                             usleep(300 * 1000);
                             // A single byte lets the waiting hash go on. Closing the descriptor
                             // afterwards lets the next open fail again until another hash is
                             // waiting.
                             EXPECT_EQ(write(fd, "g", 1), 1);
                             close(fd);
                         }
                     }});
        EXPECT_EQ(held, c.holds) << c.args[0];
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.err.find("each login"), std::string::npos) << c.args[0] << ": " << r.err;
        if (c.args[0] == "-m") {
            // At most two digits are accepted for the milliseconds. Had the hold of 300 ms been
            // counted, the figure would have three digits and the expression would not match.
            EXPECT_TRUE(std::regex_search(
                r.out, std::regex("\nbcrypt +cost 4 to 31, default 5 +(under 1|[0-9]{1,2}) ms a "
                                  "hash here \\(the default\\)\n")))
                << r.out;
        }
    }
}

// A hash made by libcrypt with method prefix at cost.
std::string made(const char* prefix, unsigned long cost)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Zeroed, as libcrypt wants its work area before the first use. The structure is local, so
    // calls do not share any state.
    crypt_data cd{};
    // With a null pointer and a length of 0 for the random bytes, libcrypt takes them from the
    // system. Two calls with the same prefix and cost thus give different salts. A cost that
    // libcrypt does not accept for the prefix gives an empty string.
    if (!crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting))
        return "";
    // The result points into cd. Turning it into the returned string copies it before cd goes
    // away.
    return crypt_rn("x", setting, &cd, sizeof cd);
}

TEST(Forms, ListNamesEachEntrysKindCostAndWhatIsWeak)
{
    scratch s;
    // Three of the four costs lie under the defaults: 4 against 5 for bcrypt, 1000 against 5000
    // for sha512 and 3 against 5 for yescrypt. The entry at 5 shows that the default itself gets
    // no note. The hashes are made anew in each run, as the list looks at their form and needs no
    // password.
    const std::string bc4 = made("$2y$", 4);
    const std::string bc5 = made("$2y$", 5);
    const std::string sha = made("$6$", 1000);
    const std::string yes = made("$y$", 3);
    // The last line cuts the sha512 hash to 40 characters. That keeps "$6$rounds=1000$", 15
    // characters, so its kind and cost can still be read, but leaves too little for the hash part.
    // "bc" stands twice, and its second entry is no hash either, so it collects two notes. The
    // comment and the blank line must not show in the list.
    spit(s.path("pw"), "# comment\n\ndes:abJnggxhB/yWI\nmd5:$1$saltsalt$qjXMvbEw8oaL.CzflDugX/\n"
                       "apr:$apr1$saltsalt$S.4SHjbjuljtTxlMAnDS//\n"
                       "sha1:{SHA}0nofEXcSAJSXFLGvmfBIpBb11vQ=\n"
                       "ssha:{SSHA}jm4Z+kdsIJsKyCpyMvSNy4xEv3VTQUxUeQ==\nplain:{PLAIN}right\n"
                       "bc4:" +
                           bc4 + "\nbc:" + bc5 + "\nsha:" + sha + "\nyes:" + yes +
                           "\nlocked:*\nbang:!x\nnone:\nargon:$argon2id$v=19$m=1$x$y\nbc:dup\n"
                           "gecos:abJnggxhB/yWI:Some One\ncut:" +
                           sha.substr(0, 40) + "\n");
    std::string before = slurp(s.path("pw"));
    result r = pwset({"-l", "pw"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // One line per entry in file order: user, kind, cost and notes, parted by tabs. A kind without
    // a cost leaves that field empty, hence the two tabs in a row, and an entry with nothing to
    // note still ends in a tab. Several notes are joined with "; ".
    EXPECT_EQ(r.out, "des\tdes\t\tonly 8 bytes count, 7 bits of each; a fast hash: easy to guess "
                     "offline\n"
                     "md5\tmd5\t\ta fast hash: easy to guess offline\n"
                     "apr\tapr1\t\ta fast hash: easy to guess offline\n"
                     "sha1\tsha1\t\ta fast hash: easy to guess offline\n"
                     "ssha\tssha\t\ta fast hash: easy to guess offline\n"
                     "plain\tplain\t\tstored in the clear\n"
                     "bc4\tbcrypt\t4\ta cost below bcrypt's default of 5\n"
                     "bc\tbcrypt\t5\t\n"
                     "sha\tsha512\t1000\ta cost below sha512's default of 5000\n"
                     "yes\tyescrypt\t3\ta cost below yescrypt's default of 5\n"
                     "locked\tlocked\t\tno password can log in\n"
                     "bang\tlocked\t\tno password can log in\n"
                     "none\tempty\t\tno password can log in\n"
                     "argon\tunknown\t\ta kind this system cannot check\n"
                     "bc\tunknown\t\tmalformed: no password matches it; a second entry of this "
                     "user: servers use the first\n"
                     "gecos\tdes\t\tonly 8 bytes count, 7 bits of each; a fast hash: easy to "
                     "guess offline; more than two fields (some servers refuse it)\n"
                     "cut\tsha512\t1000\ta cost below sha512's default of 5000; malformed: no "
                     "password matches it\n");
    expect_untouched(s, "pw", before);
    // Nothing weak: the entries with empty notes.
    spit(s.path("pw"), "a:" + bc5 + "\n");
    // The long form of the option, on an entry at the default cost: three tabs and no note.
    r = pwset({"--list", "pw"}, {.cwd = s.dir()});
    EXPECT_EQ(r.out, "a\tbcrypt\t5\t\n");
}

TEST(Forms, ListNotesTheKindsLibcryptKeepsOnlyToCheckOldEntries)
{
    scratch s;
    // The entry "short" is a bare bcrypt setting without salt or hash. It has the start of a kind
    // that libcrypt knows but not the form of one, and is listed under the general name "crypt"
    // with no note.
    spit(s.path("pw"), "nt:$3$$8cc19b6a8cfeac299c2871c86b38de28\n"
                       "bsdi:_J9..saltH/rNoMLl8KQ\n"
                       "sun:$md5,rounds=1000$saltsalt$$8RWEnSrR95nH7G/Yseq7f/\n"
                       "sha1c:$sha1$4$saltsaltsalt$kYfpmEoQ2.8OKv0gbnz50vH6KHt.\n"
                       "scrypt:$7$CU..../....saltsalt$.ht7Qe90Px6nMlmj0myA9T7DdIfJokWzHkTvG8Cv4sA\n"
                       "gost:$gy$j9T$saltsaltsalt$2QSlDloI8RG0XmJbl/xyeo9p1LJ4tvZJPecjwtbApu0\n"
                       "short:$2a$04$\n");
    result r = pwset({"-l", "pw"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Not all old kinds are weak: scrypt and gost-yescrypt are listed without a note. For sunmd5
    // and sha1crypt the note speaks of age and not of easy guessing. No cost is shown for any of
    // the seven, though several of them carry one.
    EXPECT_EQ(r.out, "nt\tnt\t\tunsalted MD4: easy to guess offline\n"
                     "bsdi\tbsdicrypt\t\tDES-based, 7 bits of each byte counting: easy to guess "
                     "offline\n"
                     "sun\tsunmd5\t\tan old MD5-based kind: libcrypt keeps it only to check old "
                     "entries\n"
                     "sha1c\tsha1crypt\t\tan old SHA-1-based kind: libcrypt keeps it only to "
                     "check old entries\n"
                     "scrypt\tscrypt\t\t\n"
                     "gost\tgost-yescrypt\t\t\n"
                     "short\tcrypt\t\t\n");
}

TEST(Forms, ListFollowsTheRulesOfAReadingForm)
{
    NEEDS_PRELOAD();
    // An interrupted update is completed first.
    scratch s;
    // A line of some 200 KB stands before bob's, so writing the new file takes more than one
    // write, and a run ended after the first one leaves the update half done.
    spit(s.path("pw"), std::string(200000, 'z') + ":x\nbob:old\n");
    result killed =
        pwset({"pw", "bob", "x"},
              {.cwd = s.dir(),
               .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_NO_CFR=1", "PROBE_KILL=after:write:pw:1"}});
    // The status is that of a process ended by SIGKILL. If the probe had not struck, the file
    // would be complete and the rest of the test would show nothing, so the test stops here.
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    result r = pwset({"-l", "pw"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The message about the completed update comes before the list, on standard output. The
    // failure text is cut to 80 characters because the list's first line holds the name of
    // 200,000.
    EXPECT_EQ(r.out.rfind("Completed an interrupted update of pw.\n", 0), 0u)
        << r.out.substr(0, 80);
    // "old" has three characters and would be listed as malformed, not as des. Finding bob as des
    // proves that the list was made from the completed update.
    EXPECT_NE(r.out.find("\nbob\tdes\t\tonly 8 bytes count"), std::string::npos);
    // A missing file, a FIFO: the usual messages, status 1.
    scratch q;
    r = pwset({"-l", "absent"}, {.cwd = q.dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pwset: Could not open passwd file absent for reading: No such file or "
                     "directory (use -c to create it).\n");
    ASSERT_EQ(mkfifo(q.path("fifo").c_str(), 0600), 0);
    // That the run ends at all is part of the check: opening a FIFO for reading in the ordinary
    // way would wait for a writer that never comes.
    r = pwset({"-l", "fifo"}, {.cwd = q.dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pwset: Could not read passwd file fifo: a FIFO, not a password file.\n");
    // -l and -c exclude each other. That is a usage error, status 16, found before the missing
    // file could give status 1.
    r = pwset({"-l", "-c", "pw"}, {.cwd = q.dir()});
    EXPECT_EQ(r.status, 16);
}

// The file's bytes and its inode's times, to tell that it was not
// rewritten at all.
struct snapshot {
    std::string bytes;
    // The constructor below takes the bytes and the times together. If stat fails the structure
    // stays zeroed, and same_as can then hardly be true for a file that exists.
    struct stat st {};
    explicit snapshot(const std::string& path) : bytes(slurp(path)) { stat(path.c_str(), &st); }
    bool same_as(const std::string& path) const
    {
        struct stat now {};
        // Equal bytes would not be enough, since a rewrite can produce the same text. A new file
        // renamed into place has another inode, one written in place a new modification time, and
        // a changed mode, owner or attribute moves the change time.
        return stat(path.c_str(), &now) == 0 && slurp(path) == bytes && now.st_ino == st.st_ino &&
               now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
               now.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
               now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
    }
};

TEST(Forms, EnsureLeavesAUserAlreadySetAndTheFileUntouched)
{
    scratch s;
    spit(s.path("pw"), "");
    // The entries are made by pwset itself, so they have exactly the method and cost that --ensure
    // asks for when no option is given. A hand-written hash of another kind would count as a
    // change.
    ASSERT_EQ(fed({"pw", "bob"}, "pw-bob\n", s).status, 0);
    ASSERT_EQ(fed({"pw", "carol"}, "pw-carol\n", s).status, 0);
    const std::string path = s.path("pw");
    // The rows share one file and depend on their order: the third sets carol's password to
    // "new-carol" and adds dave, the fourth relies on that new password, and the last changes
    // bob's.
    struct {
        std::vector<std::string> args;
        std::string input;
        std::string out;
        bool rewritten;
    } cases[] = {
        {{"--ensure", "pw", "bob"}, "pw-bob\n", "Password for user bob is already set.\n", false},
        {{"--ensure", "-b", "pw"},
         "bob:pw-bob\ncarol:pw-carol\n",
         "Password for user bob is already set.\nPassword for user carol is already set.\n",
         false},
        {{"--ensure", "-b", "pw"},
         "bob:pw-bob\ncarol:new-carol\ndave:pw-dave\n",
         "Password for user bob is already set.\nChanging password for user carol\nAdding user "
         "dave\n",
         true},
        {{"--ensure", "pw", "carol"},
         "new-carol\n",
         "Password for user carol is already set.\n",
         false},
        {{"--ensure", "pw", "bob"}, "changed\n", "Changing password for user bob\n", true},
    };
    for (const auto& c : cases) {
        // Taken anew for each row, because two of the rows do rewrite the file and the next must
        // be compared with what they left.
        snapshot before(path);
        result r = fed(c.args, c.input, s);
        EXPECT_EQ(r.status, 0) << c.input << r.err;
        EXPECT_EQ(r.out, c.out) << c.input;
        EXPECT_EQ(r.err, "") << c.input;
        // Both directions are checked: a row with nothing to do must leave inode and times alone,
        // and a row with a change must not be reported as done without one. One user to change
        // among several is enough for a rewrite.
        EXPECT_EQ(!before.same_as(path), c.rewritten) << c.input;
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << c.input << ": a temp file left";
    }
    EXPECT_TRUE(verifies("changed", hash_of(slurp(path), "bob")));
    EXPECT_TRUE(verifies("new-carol", hash_of(slurp(path), "carol")));
    EXPECT_TRUE(verifies("pw-dave", hash_of(slurp(path), "dave")));
    // A user with two entries, or one of a kind this system cannot check,
    // needs a change.
    spit(path, "bob:" + hash_of(slurp(path), "bob") + "\nbob:x\neve:$argon2id$v=19$m=1$x$y\n");
    result r = fed({"--ensure", "pw", "bob"}, "changed\n", s);
    EXPECT_EQ(r.out, "Changing password for user bob\n");
    r = fed({"--ensure", "pw", "eve"}, "x\n", s);
    EXPECT_EQ(r.out, "Changing password for user eve\n");
}

TEST(Forms, EnsureCountsAsSetOnlyTheMethodCostAndWholePasswordAsked)
{
    // Every entry below verifies with its password as -v checks it: only
    // one that this run would write but for the salt is left as it is. The
    // rest are replaced, the rotation from a leaked password that DES cuts
    // to the same eight characters too.
    const std::string pw = "Summer2023-leaked";
    const std::string rotated = "Summer2024-rotated";
    auto c = [](const std::string& p, const std::string& setting) {
        crypt_data cd{};
        // Copied into a string before the lambda's work area goes out of scope, as crypt_rn
        // returns a pointer into it.
        return std::string(crypt_rn(p.c_str(), setting.c_str(), &cd, sizeof cd));
    };
    char yes[CRYPT_GENSALT_OUTPUT_SIZE];
    // Cost 0 asks for the method's default, and the sixteen bytes given in place of random ones
    // make the setting the same in every run.
    ASSERT_NE(crypt_gensalt_rn("$y$", 0, "0123456789abcdef", 16, yes, sizeof yes), nullptr);
    const std::string des_only =
        "pwset: Warning: only the first 8 bytes of a password count with des.\npwset: Warning: des "
        "is a fast hash: a stolen file is easy to guess passwords from.\n";
    const std::string md5_fast =
        "pwset: Warning: md5 is a fast hash: a stolen file is easy to guess passwords from.\n";
    // "Set" says whether the entry is one that these options would write for the password given.
    // If so the file must not be touched. If not, "made" is how the new hash has to start. The
    // options select the method, so the same DES entry is replaced by default and left alone under
    // -m des, where the eight equal bytes are all that counts.
    struct {
        std::string what;
        std::string entry;
        std::vector<std::string> opts;
        std::string given;
        bool set;
        std::string made; // the new entry's start, when it is replaced
        std::string err;
    } cases[] = {
        {"des, rotated", c(pw, "ab"), {}, rotated, false, "$2y$05$", ""},
        {"des, rotated, -m bcrypt", c(pw, "ab"), {"-m", "bcrypt"}, rotated, false, "$2y$05$", ""},
        {"des, rotated, a batch", c(pw, "ab"), {"-b"}, rotated, false, "$2y$05$", ""},
        {"des, rotated, -m des", c(pw, "ab"), {"-m", "des"}, rotated, true, "", des_only},
        {"md5", c(pw, "$1$saltsalt"), {}, pw, false, "$2y$05$", ""},
        {"sha1", "{SHA}s27pwwViCKWQEbmvdzj8SAHWUSY=", {}, pw, false, "$2y$05$", ""},
        {"ssha", "{SSHA}2lp0PjFyCqCqXfJK/3aM3AuCgMZzYWx0", {}, pw, false, "$2y$05$", ""},
        {"plain", "{PLAIN}" + pw, {}, pw, false, "$2y$05$", ""},
        {"apr1", "$apr1$saltsalt$erMKIq8e38aCoTVh47gws.", {}, pw, false, "$2y$05$", ""},
        {"bcrypt at cost 4", c(pw, "$2y$04$abcdefghijklmnopqrstuu"), {}, pw, false, "$2y$05$", ""},
        {"$2b$ at cost 5", c(pw, "$2b$05$abcdefghijklmnopqrstuu"), {}, pw, false, "$2y$05$", ""},
        {"bcrypt at cost 5", c(pw, "$2y$05$abcdefghijklmnopqrstuu"), {}, pw, true, "", ""},
        {"bcrypt at cost 5, -C 6",
         c(pw, "$2y$05$abcdefghijklmnopqrstuu"),
         {"-C", "6"},
         pw,
         false,
         "$2y$06$",
         ""},
        {"sha512", c(pw, "$6$saltsalt"), {"-m", "sha512"}, pw, true, "", ""},
        {"sha512 at 6000, -C 6000",
         c(pw, "$6$rounds=6000$saltsalt"),
         {"-m", "sha512", "-C", "6000"},
         pw,
         true,
         "",
         ""},
        {"sha512 at 6000",
         c(pw, "$6$rounds=6000$saltsalt"),
         {"-m", "sha512"},
         pw,
         false,
         "$6$",
         ""},
        {"md5, -m md5", c(pw, "$1$saltsalt"), {"-m", "md5"}, pw, true, "", md5_fast},
        {"yescrypt, -m yescrypt", c(pw, yes), {"-m", "yescrypt"}, pw, true, "", ""},
        {"yescrypt, -m yescrypt -C 4",
         c(pw, yes),
         {"-m", "yescrypt", "-C", "4"},
         pw,
         false,
         "$y$",
         ""},
    };
    for (const auto& t : cases) {
        scratch s;
        const std::string path = s.path("pw");
        spit(path, "a:1\nbob:" + t.entry + "\n");
        // The option -b, where present, comes first in the row. It decides two things below: the
        // user goes into the input line and not among the operands.
        bool batch = !t.opts.empty() && t.opts[0] == "-b";
        std::vector<std::string> args{"--ensure"};
        args.insert(args.end(), t.opts.begin(), t.opts.end());
        args.emplace_back("pw");
        if (!batch)
            args.emplace_back("bob");
        // Taken just before the run, after the last write of the test's own, so that a difference
        // afterwards comes from pwset.
        snapshot before(path);
        result r = fed(args, (batch ? "bob:" : "") + t.given + "\n", s);
        EXPECT_EQ(r.status, 0) << t.what << r.err;
        // A loaded machine may find the default cost slow: that warning is
        // the clock's, not the rule's.
        std::string err = std::regex_replace(
            r.err, std::regex("pwset: Warning: each login will take about [^\n]*\n"), "");
        EXPECT_EQ(err, t.err) << t.what;
        if (t.set) {
            EXPECT_EQ(r.out, "Password for user bob is already set.\n") << t.what;
            EXPECT_TRUE(before.same_as(path)) << t.what << ": rewritten";
            continue;
        }
        EXPECT_EQ(r.out, "Changing password for user bob\n") << t.what;
        std::string now = hash_of(slurp(path), "bob");
        EXPECT_EQ(now.substr(0, t.made.size()), t.made) << t.what << ": " << now;
        // The new hash must verify with the password that was given, which in the rotated rows is
        // not the one the old entry was made from.
        EXPECT_TRUE(verifies(t.given, now)) << t.what << ": " << now;
    }
}

TEST(Forms, HashedSetsAHashAsItIsAndRefusesWhatIsNone)
{
    crypt_data cd{};
    // One work area serves for the four calls. The elements of a braced list are set up in order,
    // and each result is copied into its string before the next call writes over it.
    const std::string kinds[] = {
        crypt_rn("pw", "$2y$05$abcdefghijklmnopqrstuu", &cd, sizeof cd),
        crypt_rn("pw", "$6$saltsalt", &cd, sizeof cd),
        crypt_rn("pw", "$1$saltsalt", &cd, sizeof cd),
        crypt_rn("pw", "ab", &cd, sizeof cd),
        "$apr1$saltsalt$S.4SHjbjuljtTxlMAnDS//",
        "{SHA}0nofEXcSAJSXFLGvmfBIpBb11vQ=",
        "{SSHA}jm4Z+kdsIJsKyCpyMvSNy4xEv3VTQUxUeQ==",
    };
    for (const auto& h : kinds) {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        result r = fed({"--hashed", "pw", "bob"}, h + "\n", s);
        EXPECT_EQ(r.status, 0) << h << r.err;
        // The exact bytes are compared: the hash goes in unchanged, a: is kept, and both lines
        // have CRLF ends.
        EXPECT_EQ(slurp(s.path("pw")), "a:1\r\nbob:" + h + "\r\n") << h;
        // The same hash again: nothing to change.
        r = fed({"--hashed", "--ensure", "pw", "bob"}, h + "\n", s);
        EXPECT_EQ(r.out, "Password for user bob is already set.\n") << h;
        r = fed({"--hashed", "-b", "pw"}, "carol:" + h + "\n", s);
        EXPECT_EQ(r.status, 0) << h << r.err;
        EXPECT_EQ(hash_of(slurp(s.path("pw")), "carol"), h);
    }
    // Half a hash, a mistyped one, one of no kind: refused, with the reason.
    const std::string no_kind = "not of a kind this system can check";
    // 22 characters of salt and 31 of hash, the 53 that follow "$2y$05$" in a bcrypt hash. The
    // salt ends in "u" on purpose: 21 characters carry 126 of its 128 bits, so the last one holds
    // two bits and has four possible values, of which "u" is one and "v" is not.
    const std::string bcrypt53 = "abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyzABCDE";
    const std::string sha512 = crypt_rn("pw", "$6$saltsalt", &cd, sizeof cd);
    // Most rows spoil a single thing, so that the reason given can be no other. "$6$saltsalt$"
    // takes 12 of the 40 characters kept, which leaves 28 where 86 belong. The {SHA} text ending
    // in "vR=" has the right length, but its last character sets a bit that 20 bytes do not use.
    // The {SSHA} text decodes to 20 bytes and leaves none for a salt.
    const std::string bad_kinds[][2] = {
        {"{PLAIN}pw", no_kind},
        {"$argon2id$v=19$m=1$x$y", no_kind},
        {"*", no_kind},
        {"nohash", "malformed: a traditional hash is 13 characters of ./0-9A-Za-z"},
        {"ab", "malformed: a traditional hash is 13 characters of ./0-9A-Za-z"},
        {"$2y$05$short", "malformed: its salt and hash part have 5 characters, not 22 and 31"},
        {"$2y$99$" + bcrypt53, "malformed: its cost 99 is out of range for bcrypt (4 to 31)"},
        {"$2y$5$" + bcrypt53, "malformed: its cost is not two digits"},
        {"$2y$05$abcdefghijklmnopqrstuvabcdefghijklmnopqrstuvwxyzABCDE",
         "malformed: its salt's last character is none that bcrypt makes"},
        // libcrypt itself refuses a setting with a character outside its alphabet.
        {"$2y$05$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyzABCD!", no_kind},
        {sha512.substr(0, 40), "malformed: its hash part has 28 characters, not 86"},
        {"$6$saltsalt", "malformed: it has no hash part"},
        {"$5$rounds=999$salt$" + bcrypt53.substr(0, 43),
         "malformed: its cost 999 is out of range for sha256 (1000 to 999999999)"},
        {"$5$rounds=01000$salt$" + bcrypt53.substr(0, 43),
         "malformed: its cost is no number as libcrypt writes one"},
        {"$6$saltsaltsaltsalts$" + sha512.substr(sha512.size() - 86),
         "malformed: its salt has 17 characters; sha512 takes at most 16"},
        {"$1$saltsaltx$qjXMvbEw8oaL.CzflDugX/",
         "malformed: its salt has 9 characters; md5 takes at most 8"},
        {"$1$salt$qjXMvbEw8oaL.CzflDugX/x", "malformed: its hash part has 23 characters, not 22"},
        {"$apr1$saltsalt$S.4SHjbjuljtTxl", "malformed: its hash part has 15 characters, not 22"},
        {"{SHA}xyz", "malformed: {SHA} is 28 characters of base64: the 20 bytes of a SHA-1"},
        {"{SHA}0nofEXcSAJSXFLGvmfBIpBb11vR=",
         "malformed: {SHA} is 28 characters of base64: the 20 bytes of a SHA-1"},
        {"{SSHA}0nofEXcSAJSXFLGvmfBIpBb11vQ=",
         "malformed: {SSHA} is base64 of the 20 bytes of a SHA-1, then a salt"},
        {"$y$j9T$salt", "malformed: it has no hash part"},
        {"$y$zzzz$saltsalt$" + bcrypt53.substr(0, 43),
         "malformed: libcrypt does not take its setting as it stands"},
        {"$3$$8cc19b6a8cfeac299c2871c86b38de2",
         "malformed: an NT hash is $3$$ and 32 lowercase hexadecimal digits"},
        {"$1$a:b$qjXMvbEw8oaL.CzflDugX/",
         "malformed: it holds a ':' or a line end, which would end its field"},
    };
    for (const auto& [bad, why] : bad_kinds) {
        // The reason must be the same for one user and for a batch. Note that the batch's message
        // names the user and not the line, unlike the messages about badly formed lines.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--hashed", "pw", "bob"}, {"--hashed", "-b", "pw"}}) {
            scratch s;
            spit(s.path("pw"), "a:1\n");
            result r = fed(args, (args[1] == "-b" ? "bob:" : "") + bad + "\n", s);
            EXPECT_EQ(r.status, 1) << bad;
            EXPECT_EQ(r.err, "pwset: The hash given for user bob is " + why + ".\n") << bad;
            // The hash itself is passed along as the label, so a failure says which row it belongs
            // to.
            expect_untouched(s, "pw", "a:1\n", bad);
        }
    }
    // A batch's lines are judged on several threads: the first refused, in
    // their order, is the one said.
    std::string lines;
    // Three of the 300 lines are refused. Line u150 has a reason of its own, and u151 and u299
    // share another, so a thread that finished early and reported its own find would show in the
    // message.
    for (int i = 0; i < 300; ++i)
        lines += "u" + std::to_string(i) + ":" +
                 (i == 150               ? "$2y$05$short"
                  : i == 151 || i == 299 ? "*"
                                         : kinds[0]) +
                 "\n";
    scratch b;
    spit(b.path("pw"), "a:1\n");
    result r = fed({"--hashed", "-b", "pw"}, lines, b);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pwset: The hash given for user u150 is malformed: its salt and hash part "
                     "have 5 characters, not 22 and 31.\n");
    expect_untouched(b, "pw", "a:1\n");
    scratch s;
    spit(s.path("pw"), "a:1\n");
    // --hashed does no hashing, so a method has no meaning with it, and --ensure has none for a
    // deletion. Both pairs are usage errors with status 16.
    EXPECT_EQ(fed({"--hashed", "-m", "md5", "pw", "bob"}, "x\n", s).status, 16);
    EXPECT_EQ(fed({"--ensure", "-D", "pw", "bob"}, "", s).status, 16);
}

TEST(Forms, HashedTakesTheHashesOtherToolsMakeAndTheyVerify)
{
    // Of the password "pw": openssl passwd, mkpasswd with each method it
    // offers, and pwset -n with each of its own.
    const std::string openssl = "/usr/bin/openssl";
    const std::string mkpasswd = "/usr/bin/mkpasswd";
    // The word struct is needed: stat names both the structure and the function, and without it
    // the function is meant.
    struct stat st {};
    if (stat(openssl.c_str(), &st) != 0 || stat(mkpasswd.c_str(), &st) != 0)
        GTEST_SKIP() << "openssl and mkpasswd are needed (scripts/setup --tests installs them)";
    std::vector<std::vector<std::string>> makers;
    for (const char* o : {"-1", "-5", "-6", "-apr1"})
        makers.push_back({openssl, "passwd", o, "pw"});
    makers.push_back({mkpasswd, "pw"});
    result listed = run({mkpasswd, "-m", "help"}, {});
    std::istringstream methods(listed.out);
    // Lines of the method list start with the name, followed by a space and a description. The
    // heading starts with "Available" and is passed over, and a line without a space is not a
    // method line.
    for (std::string line; std::getline(methods, line);)
        if (line.find(' ') != std::string::npos && line.rfind("Available", 0) != 0)
            makers.push_back({mkpasswd, "-m", line.substr(0, line.find(' ')), "pw"});
    for (const char* m : {"bcrypt", "yescrypt", "sha512", "sha256", "md5", "apr1", "des"})
        makers.push_back({pwset_path(), "-n", "-m", m, "bob", "pw"});
    // The fixed makers are twelve: four of openssl, mkpasswd without a method and seven of pwset.
    // More than 15 means that at least four methods were read from mkpasswd's list, so a changed
    // layout cannot quietly empty that part.
    EXPECT_GT(makers.size(), 15u) << listed.out;
    for (const auto& maker : makers) {
        std::string what = maker[maker.size() - 2] + " of " + maker[0];
        result made = run(maker, {});
        ASSERT_EQ(made.status, 0) << what << made.err;
        std::string hash = made.out.substr(0, made.out.find('\n'));
        // pwset -n prints a whole entry, whereas the other two tools print the hash alone. The
        // four characters removed are "bob:", as --hashed wants the hash by itself.
        if (hash.rfind("bob:", 0) == 0)
            hash.erase(0, 4);
        scratch s;
        spit(s.path("pw"), "");
        result r = fed({"--hashed", "pw", "bob"}, hash + "\n", s);
        EXPECT_EQ(r.status, 0) << what << ": " << hash << ": " << r.err;
        EXPECT_EQ(slurp(s.path("pw")), "bob:" + hash + "\r\n") << what;
        // Storing the hash is half of the test. The other half is that the password it was made
        // from is accepted by -v, and that the list does not call it malformed.
        r = fed({"-v", "pw", "bob"}, "pw\n", s);
        EXPECT_EQ(r.out, "Password for user bob correct.\n") << what << ": " << hash;
        r = pwset({"-l", "pw"}, {.cwd = s.dir()});
        EXPECT_EQ(r.out.find("malformed"), std::string::npos) << what << ": " << r.out;
    }
}

TEST(Forms, CheckSaysWhatWouldChangeAndWritesNothing)
{
    scratch s;
    spit(s.path("pw"), "");
    ASSERT_EQ(fed({"pw", "bob"}, "pw-bob\n", s).status, 0);
    const std::string path = s.path("pw");
    const std::string done = "(check: nothing written)\n";
    // A dry run gives the status and messages of the real one and a closing line. Deleting a user
    // who is not there is still status 4, with no closing line. The last row names a file that
    // does not exist: it is reported as an addition, and the directory listing below shows that
    // new.pw was not made.
    struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
    } cases[] = {
        {{"--check", "pw", "bob"}, "x\n", 0, "Changing password for user bob\n" + done},
        {{"--check", "pw", "carol"}, "x\n", 0, "Adding user carol\n" + done},
        {{"--check", "-b", "pw"},
         "bob:x\ncarol:y\n",
         0,
         "Changing password for user bob\nAdding user carol\n" + done},
        {{"--check", "-D", "pw", "bob"}, "", 0, "Deleting user bob\n" + done},
        {{"--check", "-D", "pw", "carol"}, "", 4, ""},
        {{"--check", "--ensure", "pw", "bob"},
         "pw-bob\n",
         0,
         "Password for user bob is already set.\n" + done},
        {{"--check", "--ensure", "-b", "pw"},
         "bob:pw-bob\ncarol:y\n",
         0,
         "Password for user bob is already set.\nAdding user carol\n" + done},
        {{"--check", "-c", "new.pw", "erin"}, "x\n", 0, "Adding user erin\n" + done},
    };
    for (const auto& c : cases) {
        // No row writes, so unlike the rows for --ensure these all meet the same file, and their
        // order does not matter.
        snapshot before(path);
        result r = fed(c.args, c.input, s);
        EXPECT_EQ(r.status, c.status) << c.args[1] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_TRUE(before.same_as(path)) << c.args[1] << ": written";
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << c.args[1];
    }
}

TEST(Forms, DeleteRemovesEveryEntryOfTheUserAndNothingElse)
{
    scratch s;
    // Bob has three entries: one with two fields, one with three and a bare "bob" without a colon.
    // The lines to keep are chosen to resemble them: a comment with his name in it, a blank line
    // and the longer name "bobby".
    spit(s.path("pw"), "#bob:c\nbob:1\n\nalice:2\nbob:3:x\nbobby:4\nbob\n");
    result r = pwset({"-D", "pw", "bob"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Deleting user bob\n");
    // expect_untouched compares the file with the text given, here the expected result of the
    // deletion and not the starting text. The lines kept now have CRLF ends.
    expect_untouched(s, "pw", "#bob:c\r\n\r\nalice:2\r\nbobby:4\r\n");

    // The same call again: nothing is left to delete, which is status 4 and a message on standard
    // error, and the file stays as the first call left it.
    r = pwset({"-D", "pw", "bob"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pwset: User bob not found.\n");
    expect_untouched(s, "pw", "#bob:c\r\n\r\nalice:2\r\nbobby:4\r\n");
}

TEST(Forms, VerifyComparesWithTheFirstEntryWhateverMadeIt)
{
    scratch s;
    crypt_data cd{};
    // cd is used three times in a row. Each result is copied into its string before the next call
    // overwrites it.
    std::string md5 = crypt_rn("right", "$1$saltsalt", &cd, sizeof cd);
    std::string sha = crypt_rn("other", "$6$saltsaltsalt", &cd, sizeof cd);
    std::string des = crypt_rn("12345678", "ab", &cd, sizeof cd);
    // Bob has two entries with different passwords and the first a third field, so the hash has to
    // be cut at the next colon. Dan's hash is carol's with the last of its 13 characters replaced
    // by one that is surely different: "b" if it was "a", else "a". Bang's is bob's own valid hash
    // behind a "!".
    spit(s.path("pw"),
         "# users\nbob:" + md5 + ":Bob Smith\nbob:" + sha + "\ncarol:" + des +
             "\nlocked:*\nbang:!" + md5 + "\nnone:\ndan:" + des.substr(0, 12) +
             (des[12] == 'a' ? "b" : "a") + "\n" +
             // The kinds web servers check themselves, of "right": made with
             // openssl passwd -apr1 -salt saltsalt, and openssl dgst -sha1 -binary
             // | base64 (of "right", then of "right" and the salt "SALTy").
             "apr:$apr1$saltsalt$S.4SHjbjuljtTxlMAnDS//\nsha1:{SHA}0nofEXcSAJSXFLGvmfBIpBb11vQ=\n"
             "ssha:{SSHA}jm4Z+kdsIJsKyCpyMvSNy4xEv3VTQUxUeQ==\nplain:{PLAIN}right\n"
             // A kind no server here checks either.
             "argon:$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG\n");
    // Five statuses are told apart: 0 for a right password, 3 for a wrong one, 4 for a user who is
    // not there, 5 for a hash of a kind that cannot be checked and 1 for input that is refused.
    // Carol's longer password is right because DES stops after eight bytes. The locked entry is
    // tried with "*", the very text it holds.
    struct {
        std::string user;
        std::string input;
        int status;
        std::string out; // on standard output for 0 and 3, else on standard error
    } cases[] = {
        {"bob", "right\n", 0, "Password for user bob correct.\n"},
        {"bob", "other\n", 3, "Password verification failed.\n"}, // the second entry
        {"bob", "\n", 1, "empty password refused\n"},
        {"carol", "12345678\n", 0, "Password for user carol correct.\n"},
        {"carol", "12345678 and more\n", 0, "Password for user carol correct.\n"},
        {"carol", "1234567\n", 3, "Password verification failed.\n"},
        // The whole hash counts: one that differs in its last character only.
        {"dan", "12345678\n", 3, "Password verification failed.\n"},
        {"locked", "*\n", 3, "Password verification failed.\n"},
        {"bang", "right\n", 3, "Password verification failed.\n"},
        {"none", "x\n", 3, "Password verification failed.\n"},
        {"apr", "right\n", 0, "Password for user apr correct.\n"},
        {"apr", "wrong\n", 3, "Password verification failed.\n"},
        {"sha1", "right\n", 0, "Password for user sha1 correct.\n"},
        {"sha1", "wrong\n", 3, "Password verification failed.\n"},
        {"ssha", "right\n", 0, "Password for user ssha correct.\n"},
        {"ssha", "wrong\n", 3, "Password verification failed.\n"},
        {"plain", "right\n", 0, "Password for user plain correct.\n"},
        {"argon", "right\n", 5, "The hash of user argon is of a kind this system cannot check.\n"},
        {"dave", "x\n", 4, "User dave not found.\n"},
        {"#", "x\n", 1, "User name must not begin with '#'.\n"},
    };
    std::string before = slurp(s.path("pw"));
    for (const auto& c : cases) {
        result r = fed({"-v", "pw", c.user}, c.input, s);
        // A wrong password is an answer and not a failure, so 0 and 3 both print on standard
        // output, and the other statuses print on standard error.
        bool verdict = c.status == 0 || c.status == 3;
        EXPECT_EQ(r.status, c.status) << c.user << " " << c.input;
        EXPECT_EQ(r.out, verdict ? c.out : "") << c.user << " " << c.input;
        // A password kept in the clear is said so, whatever the verdict.
        std::string warned = c.user == "plain"
                                 ? "pwset: Warning: the password of user plain is stored in the "
                                   "clear.\n"
                                 : "";
        EXPECT_EQ(r.err, warned + (verdict ? "" : as_error(c.out))) << c.user << " " << c.input;
    }
    expect_untouched(s, "pw", before);
}

TEST(Forms, CreateMakesTheFileOnlyWhenAskedAndNeverThroughASymlink)
{
    scratch s;
    result r = fed({"pw", "bob"}, "x\n", s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pwset: Could not open passwd file pw for reading: No such file or directory "
                     "(use -c to create it).\n");
    EXPECT_TRUE(s.names().empty());

    // The umask is set in the child, so the test's own stays as it was. A new file asked for with
    // 0666 under 027 gets 0640: the group loses its write bit and others lose everything.
    r = pwset({"-c", "pw", "bob", "x"}, {.cwd = s.dir(), .in_child = [] { umask(027); }});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Adding user bob\n");
    EXPECT_TRUE(verifies("x", hash_of(slurp(s.path("pw")), "bob")));
    struct stat st {};
    ASSERT_EQ(stat(s.path("pw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // An existing file is used as it is.
    r = pwset({"-c", "pw", "carol", "y"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0);
    // Two lines mean that bob's entry from the first call is still there: -c on an existing file
    // adds to it and does not start afresh.
    EXPECT_EQ(crlf_lines(slurp(s.path("pw"))).size(), 2u);

    // A symlink planted at the name is never followed to make its target.
    ASSERT_EQ(symlink("target", s.path("planted").c_str()), 0);
    r = pwset({"-c", "planted", "bob", "x"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pwset: Could not open passwd file planted for reading: No such file or "
                     "directory.\n");
    // The link is still there and no "target" has appeared beside it.
    EXPECT_EQ(s.names(), (std::vector<std::string>{"planted", "pw"}));
}

TEST(Forms, ACreatedFileGetsTheServersGroupAndNoWiderMode)
{
    // Without a group the mode is 0666 less the umask: 022 gives 0644 and 002 gives 0664. With one
    // it is 0640 under whatever umask, even 0277, which would otherwise leave 0400, a file its
    // owner could not write. The group may be given by number, as 4321 here, or by name.
    struct {
        std::vector<std::string> args;
        mode_t umask_of;
        mode_t mode;
        bool grouped;
    } cases[] = {
        // With a group, 0640 whatever the umask: the group reads, never writes.
        {{"-c", "--group=4321", "pw", "bob"}, 022, 0640, true},
        {{"-c", "--group", "4321", "-b", "pw"}, 022, 0640, true},
        {{"-c", "--group=4321", "pw", "bob"}, 077, 0640, true},
        {{"-c", "--group=4321", "pw", "bob"}, 002, 0640, true},
        {{"-c", "--group=4321", "-b", "pw"}, 002, 0640, true},
        {{"-c", "--group=4321", "pw", "bob"}, 0277, 0640, true},
        {{"-c", "pw", "bob"}, 022, 0644, false},
        {{"-c", "pw", "bob"}, 002, 0664, false},
        {{"-c", "--group=daemon", "pw", "bob"}, 022, 0640, true},
    };
    for (const auto& c : cases) {
        // Giving a file to a group one is not in takes privilege, so an ordinary user runs the two
        // rows without a group and passes over the rest.
        if (geteuid() != 0 && c.grouped)
            continue; // giving a file a group of one's own is below
        // to_string writes the umask in decimal: 022 appears as 18 in a failure's text.
        std::string what = c.args[1] + " umask " + std::to_string(c.umask_of);
        scratch s;
        mode_t u = c.umask_of;
        result r = pwset(c.args, {.cwd = s.dir(),
                                  .input = c.args[c.args.size() - 2] == "-b" ? "bob:x\n" : "x\n",
                                  .in_child = [u] { umask(u); }});
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        struct stat st {};
        bool made = stat(s.path("pw").c_str(), &st) == 0;
        EXPECT_TRUE(made) << what;
        if (!made)
            continue;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << what;
        // A new file takes the effective group of the process that makes it, so without --group
        // the test's own group is expected.
        gid_t want = getegid();
        if (c.grouped)
            want = c.args[1] == "--group=daemon" ? getgrnam("daemon")->gr_gid : 4321;
        EXPECT_EQ(st.st_gid, want) << what;
    }
    // An existing file keeps its group and mode: only a file made gets them.
    scratch s;
    spit(s.path("pw"), "a:1\n");
    // Set explicitly, so that the mode checked below does not depend on the umask under which the
    // tests run.
    chmod(s.path("pw").c_str(), 0644);
    result r = fed({"-c", "--group=4321", "pw", "bob"}, "x\n", s);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(s.path("pw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_gid, getegid());
}

TEST(Forms, AGroupThatCannotBeGivenLeavesNoFile)
{
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        bool as_site; // run as uid 1234, who is in no group 4321
    } cases[] = {
        {{"-c", "--group=nosuchgroup", "pw", "bob"},
         16,
         "pwset: Unknown group nosuchgroup.\n",
         false},
        {{"--group=4321", "pw", "bob"},
         16,
         "pwset: --group takes -c: it is the group of the file -c creates\npwset: Try 'pwset "
         "--help'.\n",
         false},
        {{"-c", "--group=4321", "pw", "bob"},
         1,
         "pwset: Could not give passwd file pw its group: Operation not permitted.\n",
         true},
    };
    for (const auto& c : cases) {
        // The child gives up root's rights by itself, which takes root to begin with. The other
        // two rows fail before any rights matter and run for everybody.
        if (c.as_site && geteuid() != 0)
            continue; // as an ordinary user already: a group it is in would not fail
        scratch s;
        // The run goes on as uid 1234 and has to be able to make a file here. Otherwise it would
        // fail at creating the file and never come to the group.
        chmod(s.dir().c_str(), 0777);
        bool site = c.as_site;
        result r = pwset(c.args, {.cwd = s.dir(), .input = "x\n", .in_child = [site] {
                                      // The order matters: once setuid has given up root, the
                                      // supplementary groups and the group id can no longer be
                                      // changed. Should one of the calls fail, the child ends with
                                      // 99, a status that no row expects.
                                      if (site && (setgroups(0, nullptr) != 0 ||
                                                   setgid(1234) != 0 || setuid(1234) != 0))
                                          _exit(99);
                                  }});
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        EXPECT_TRUE(s.names().empty()) << c.args[1] << ": a file left behind";
    }
}

TEST(Forms, AFailedCreatingRunLeavesNoNewFile)
{
    // A file-size limit stops the temp file, after the new password file
    // was made: it must go again.
    scratch s;
    result r = pwset({"-c", "pw", "bob", "x"}, {.cwd = s.dir(), .in_child = [] {
                                                    // Four bytes are enough for an empty new file but
                                                    // not for the temp file's contents. Going past the
                                                    // limit also raises SIGXFSZ, which ends a process by
                                                    // default. That the run lives to print "File too
                                                    // large" shows that the signal does not end it.
                                                    rlimit l{4, 4};
                                                    setrlimit(RLIMIT_FSIZE, &l);
                                                }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pwset: Could not write temp file: File too large.\n");
    EXPECT_TRUE(s.names().empty());
}

TEST(Forms, BatchSetsEveryUserInOneRewrite)
{
    scratch s;
    spit(s.path("pw"), "# site\nalice:old\nbob:old\ncarol:old\nbob:second\n");
    // Dave and erin are new, bob's line has a CRLF end and the last line has none at all. The
    // order differs from the file's, which keeps the order of the messages and that of the entries
    // apart in the checks below.
    result r = fed({"-b", "pw"}, "dave:d1\nbob:b1\r\nerin:e1\nalice:a1", s);
    EXPECT_EQ(r.status, 0) << r.out;
    // The messages follow the input: dave, bob, erin, alice.
    EXPECT_EQ(r.out, "Adding user dave\nChanging password for user bob\nAdding user erin\n"
                     "Changing password for user alice\n");
    auto l = crlf_lines(slurp(s.path("pw")));
    // Five lines were there and two users are new. Entries that exist are replaced in place, and
    // the new ones follow at the end in the order they were given. Carol, who is not in the batch,
    // keeps her line.
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[0], "# site");
    // The offsets skip the name and its colon: 6 for "alice:", 4 for "bob:" and 5 for "dave:" and
    // "erin:".
    EXPECT_TRUE(verifies("a1", l[1].substr(6))) << l[1];
    EXPECT_TRUE(verifies("b1", l[2].substr(4))) << l[2];
    EXPECT_EQ(l[3], "carol:old");
    // Bob's second entry stays as it was, since a change replaces the first one. Deleting, by
    // contrast, removes them both.
    EXPECT_EQ(l[4], "bob:second");
    EXPECT_TRUE(verifies("d1", l[5].substr(5))) << l[5];
    EXPECT_TRUE(verifies("e1", l[6].substr(5))) << l[6];
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
}

TEST(Forms, ABigBatchFindsNamesOfEveryLengthAndSaysEachWhole)
{
    // Names of every length about the 16 bytes looked up at once, and the
    // longest allowed; half of them have entries, between other lines; the
    // messages fill several writes.
    scratch s;
    std::string file = "# site\r\n";
    std::string input;
    std::string said;
    std::vector<std::string> users;
    auto pw = [](std::size_t i) { return std::string("p").append(std::to_string(i)); };
    // Five names for each length from 1 to 40 make 200, and the five differ in their last byte
    // alone. A lookup that compared a shorter part of the name would mix them up.
    for (std::size_t n = 1; n <= 40; ++n)
        for (char c : {'a', 'b', 'c', 'd', 'e'})
            users.push_back(std::string(n - 1, 'u') + c);
    // Two names of 255 bytes, the longest allowed, again equal except for the last byte.
    users.push_back(std::string(255, 'L'));
    users.push_back(std::string(254, 'L') + "M");
    for (std::size_t i = 0; i < users.size(); ++i) {
        // Each name also stands in the file with an "x" before it. These lines have to come
        // through unchanged, so a search that found a name in the middle of a line would show.
        file.append("x").append(users[i]).append(":keep\r\n");
        if (i % 2 == 0)
            file.append(users[i]).append(":old\r\n");
        input.append(users[i]).append(":").append(pw(i)).append("\n");
        said.append(i % 2 == 0 ? "Changing password for user " : "Adding user ")
            .append(users[i])
            .append("\n");
    }
    spit(s.path("pw"), file);
    result r = fed({"-b", "pw"}, input, s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, said);
    auto l = crlf_lines(slurp(s.path("pw")));
    // With 202 users that is 1 comment, 202 lines with an "x", 101 entries changed in place and
    // 101 added, 405 lines in all. Rounding up counts the even positions, plain division the odd
    // ones.
    ASSERT_EQ(l.size(), 1 + users.size() + (users.size() + 1) / 2 + users.size() / 2);
    // The position moves through the file once. It starts behind the comment, passes the old lines
    // with every second user's entry among them, and is then at the first added one for the second
    // loop.
    std::size_t at = 1;
    for (std::size_t i = 0; i < users.size(); ++i) {
        EXPECT_EQ(l[at++], std::string("x").append(users[i]).append(":keep"));
        if (i % 2 == 0) {
            ASSERT_EQ(l[at].substr(0, users[i].size() + 1), users[i] + ":");
            EXPECT_TRUE(verifies(pw(i), l[at].substr(users[i].size() + 1)));
            ++at;
        }
    }
    // The users at odd positions had no entry. They follow at the end in the order of the input.
    for (std::size_t i = 1; i < users.size(); i += 2) {
        ASSERT_EQ(l[at].substr(0, users[i].size() + 1), users[i] + ":");
        EXPECT_TRUE(verifies(pw(i), l[at++].substr(users[i].size() + 1)));
    }
}

TEST(Forms, ABatchOfThousandsIsHashedOnEveryCoreAndEveryEntryIsRight)
{
    // Enough users that the hashing goes to a pool of threads.
    scratch s;
    std::string file;
    std::string input;
    const int users = 3000;
    for (int i = 0; i < users; ++i) {
        // Every third user has an entry beforehand, 1000 of them, so changes and additions are
        // mixed. The old text has 13 characters, the length of a DES hash, but the check below
        // tells it from a real one.
        if (i % 3 == 0)
            file += "u" + std::to_string(i) + ":OLDOLDOLDOLDO\n";
        // Each password is the user's number times seven, so u2 has p14. A hash that a thread
        // stored with the wrong user would not match that user's password.
        input += "u" + std::to_string(i) + ":p" + std::to_string(i * 7) + "\n";
    }
    spit(s.path("pw"), file);
    result r = fed({"-m", "des", "-b", "pw"}, input, s);
    EXPECT_EQ(r.status, 0) << r.err;
    auto l = crlf_lines(slurp(s.path("pw")));
    // 1000 entries replaced and 2000 added give one line per user. With the set of names below,
    // which must also have 3000 members, this rules out a user missing and another standing twice.
    ASSERT_EQ(l.size(), static_cast<std::size_t>(users));
    std::set<std::string> seen;
    for (const auto& line : l) {
        std::size_t colon = line.find(':');
        std::string user = line.substr(0, colon);
        int i = std::stoi(user.substr(1));
        ASSERT_TRUE(hash_matches("p" + std::to_string(i * 7), line.substr(colon + 1))) << line;
        seen.insert(user);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(users));
}

TEST(Forms, ABatchOfManyReadsIsReadWholeFromAFileAPartFileOrAPipe)
{
    // Some 400 KB of lines: a file is read in place from its size, a file
    // read from part way from what is left of it, a pipe a piece at a time.
    std::string input;
    const int users = 12000;
    // Each line carries its number in both the name and the password, so a line lost, repeated or
    // cut where two reads meet shows in the check of that user.
    for (int i = 0; i < users; ++i)
        input += "user" + std::to_string(i) + ":a-longer-password-" + std::to_string(i) + "\n";
    const std::string skipped = "skipped:not-read\n";
    struct way {
        const char* name;
        std::function<void(const std::string& path)> stdin_from; // in the child
    };
    const way ways[] = {
        {"a file",
         [](const std::string& path) {
             int fd = open(path.c_str(), O_RDONLY);
             dup2(fd, 0);
         }},
        {"a file read from part way",
         [&](const std::string& path) {
             int fd = open(path.c_str(), O_RDONLY);
             // The offset belongs to the open file and not to the descriptor, so it is still in
             // force on descriptor 0 after dup2. Its distance is the length of the line that must
             // not be read.
             lseek(fd, static_cast<off_t>(skipped.size()), SEEK_SET);
             dup2(fd, 0);
         }},
        {"a pipe",
         [](const std::string& path) {
             int p[2];
             if (pipe(p) != 0)
                 _exit(122);
             // The child that will become pwset forks once more, and that process does the
             // writing. It leaves with _exit so that it never goes on as a second copy of the test
             // program.
             if (fork() == 0) {
                 // A writer of small pieces, which the reads must gather.
                 close(p[0]);
                 int fd = open(path.c_str(), O_RDONLY);
                 char buf[1000];
                 for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                     if (write(p[1], buf, static_cast<std::size_t>(n)) != n)
                         _exit(1);
                 _exit(0);
             }
             // The reading side must give up its copy of the write end. With that still open the
             // pipe would never report its end, and the run would wait for itself after the last
             // line.
             close(p[1]);
             dup2(p[0], 0);
         }},
    };
    for (const way& w : ways) {
        scratch s;
        std::string in = s.dir() + ".in";
        spit(in, std::string(w.name).find("part") != std::string::npos ? skipped + input : input);
        // One user has an entry beforehand, so the result is not simply the input's order, and a
        // change in place is checked along with the additions.
        spit(s.path("pw"), "user5:old\n");
        result r = pwset({"-m", "des", "-b", "pw"},
                         {.cwd = s.dir(), .in_child = [&] { w.stdin_from(in); }});
        std::remove(in.c_str());
        EXPECT_EQ(r.status, 0) << w.name << ": " << r.err;
        auto l = crlf_lines(slurp(s.path("pw")));
        EXPECT_EQ(l.size(), static_cast<std::size_t>(users)) << w.name;
        // The flag goes false at the first wrong line and ends the loop, so a mistake near the
        // start gives one failure and not thousands. It starts false when the count is wrong,
        // which also keeps the index in range.
        bool all = l.size() == static_cast<std::size_t>(users);
        for (std::size_t i = 0; all && i < l.size(); ++i) {
            // user5 where its entry stood, then the others in their order.
            int u = i == 0 ? 5 : static_cast<int>(i <= 5 ? i - 1 : i);
            std::string name = "user" + std::to_string(u);
            all = l[i].substr(0, name.size() + 1) == name + ":" &&
                  hash_matches("a-longer-password-" + std::to_string(u),
                               l[i].substr(name.size() + 1));
            EXPECT_TRUE(all) << w.name << ": line " << i << ": " << l[i];
        }
    }
}

TEST(Forms, BatchWithMethodAndCreate)
{
    scratch s;
    result r = fed({"-c", "-m", "sha256", "-b", "pw"}, "x:1\ny:2\n", s);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(verifies("1", hash_of(slurp(s.path("pw")), "x")));
    // The second user is checked for the method's prefix, so -m is shown to hold for the whole
    // batch and not just its first line.
    EXPECT_EQ(hash_of(slurp(s.path("pw")), "y").rfind("$5$", 0), 0u);
}

TEST(Forms, ABadBatchLineIsNamedAndTouchesNothing)
{
    // Thousands of users, one given again far from the first time; the
    // repeat is named before its empty password is.
    std::string many;
    for (int i = 0; i < 5000; ++i)
        many += "user" + std::to_string(i) + ":pw\n";
    // The position of the wrong line is part of the message, and the lines before it may be good:
    // nothing of them is written. A repeat is found wherever the first one was, and comes before
    // an empty password: "user4999:" is named as given twice, while "user5000:", a new name, is
    // named for its password. The strings with a NUL give their length, since they would otherwise
    // end there.
    struct {
        std::string input;
        std::string out;
        int fd = 0; // read through --password-fd there
    } cases[] = {
        {"a:1\n\nb:2\n", "Line 2 of standard input: empty line.\n"},
        {"a:1\nb\n", "Line 2 of standard input: no ':' after the user name.\n"},
        {"a:1\nb:2\na:3\n", "Line 3 of standard input: the user is given twice.\n"},
        {many + "user17:again\n", "Line 5001 of standard input: the user is given twice.\n"},
        {many + "user4999:\n", "Line 5001 of standard input: the user is given twice.\n"},
        {many + "user5000:\n", "Line 5001 of standard input: empty password refused\n"},
        {"#a:1\n", "Line 1 of standard input: User name must not begin with '#'.\n"},
        {std::string(256, 'u') + ":1\n",
         "Line 1 of standard input: User name is longer than 255 characters.\n"},
        {"a:" + std::string(512, 'p') + "\n",
         "Line 1 of standard input: Password is longer than 511 characters.\n"},
        {std::string("a\0b:1\n", 6),
         "Line 1 of standard input: User name must not contain a NUL byte.\n"},
        {std::string("ab:1\0\n", 6),
         "Line 1 of standard input: Password must not contain a NUL byte.\n"},
        {"a:\n", "Line 1 of standard input: empty password refused\n"},
        {":1\n", "Line 1 of standard input: empty user name refused\n"},
        {"a:" + std::string(511, 'p') + "\nb:" + std::string(512, 'p') + "\n",
         "Line 2 of standard input: Password is longer than 511 characters.\n"},
        {"", "No password given.\n"},
        // Read from a descriptor: named as where the lines came from.
        {"a:1\n\nb:2\n", "Line 2 of descriptor 3: empty line.\n", 3},
        {"a:1\nb:2\na:3\n", "Line 3 of descriptor 7: the user is given twice.\n", 7},
        {"", "No password given.\n", 3},
    };
    for (const auto& c : cases) {
        scratch s;
        spit(s.path("pw"), "a:old\n");
        result r;
        if (c.fd) {
            std::string in = s.dir() + ".in";
            spit(in, c.input);
            int fd = c.fd;
            // Standard input holds a line that would be accepted. If the descriptor were ignored
            // the run would add a user x, and the status and the file would both show it.
            r = pwset({"--password-fd=" + std::to_string(fd), "-b", "pw"},
                      {.cwd = s.dir(), .input = "x:y\n", .in_child = [in, fd] {
                           // The descriptor from open is not closed here, because it may already
                           // have the number wanted. dup2 onto itself then does nothing, and a
                           // close would take the input away.
                           dup2(open(in.c_str(), O_RDONLY), fd);
                       }});
            std::remove(in.c_str());
        } else {
            r = fed({"-b", "pw"}, c.input, s);
        }
        EXPECT_EQ(r.status, 1) << c.out;
        EXPECT_EQ(r.out, "") << c.out;
        EXPECT_EQ(r.err, as_error(c.out));
        expect_untouched(s, "pw", "a:old\n");
    }
    // Lines that cannot be read: where from, and why.
    scratch s;
    spit(s.path("pw"), "a:old\n");
    // A directory can be opened for reading, but read on it fails with EISDIR. This gives a
    // descriptor that is open and still cannot be read.
    result r = pwset({"--password-fd=5", "-b", "pw"},
                     {.cwd = s.dir(), .in_child = [] { dup2(open(".", O_RDONLY), 5); }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pwset: Could not read descriptor 5: Is a directory.\n");
    r = pwset({"-b", "pw"}, {.cwd = s.dir(), .in_child = [] { dup2(open(".", O_RDONLY), 0); }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pwset: Could not read standard input: Is a directory.\n");
    expect_untouched(s, "pw", "a:old\n");
}

TEST(Forms, PrintShowsTheEntryAndTouchesNoFile)
{
    scratch s;
    result r = fed({"-n", "-m", "md5", "bob"}, "x\n", s);
    EXPECT_EQ(r.status, 0);
    // The expression takes in the whole output: one line, no field after the hash and no message
    // beside it.
    ASSERT_TRUE(std::regex_match(r.out, std::regex("bob:\\$1\\$[^:\n]+\n"))) << r.out;
    // Four characters for "bob:" in front and the newline at the end are cut off, five in all,
    // which leaves the hash.
    EXPECT_TRUE(verifies("x", r.out.substr(4, r.out.size() - 5)));
    r = pwset({"-n", "bob", "given"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(verifies("given", r.out.substr(4, r.out.size() - 5))) << r.out;
    EXPECT_TRUE(s.names().empty());
}

TEST(Forms, HelpAndVersion)
{
    scratch s;
    for (const char* a : {"-h", "--help"}) {
        result r = pwset({a}, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("pwset -D FILE USER"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("16 usage"), std::string::npos) << r.out;
        // The form an administrator should use first, the old scripts' last.
        EXPECT_LT(r.out.find("  pwset [-c] [-m METHOD] [-C COST] FILE USER\n"),
                  r.out.find("  pwset FILE USER PASSWORD\n"))
            << r.out;
        // Every option and form says what it does.
        for (const char* o : {"-b, --batch  ", "-D, --delete  ", "-v, --verify  ", "-n, --print  ",
                              "--restored  ", "--password-fd=N  "})
            EXPECT_NE(r.out.find(o), std::string::npos) << o;
    }
    for (const char* a : {"-V", "--version"}) {
        result r = pwset({a}, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 0);
        // What a bug report needs: the libraries' versions, and the licence.
        unsigned x = XXH_VERSION_NUMBER; // built in from the header
        std::string libs = "libcrypt " XCRYPT_VERSION_STR ", libxxhash " +
                           std::to_string(x / 10000) + "." + std::to_string(x / 100 % 100) + "." +
                           std::to_string(x % 100) + "\n";
        // The library versions go into the expression as they are. A dot in them matches any
        // character, which does no harm here, as the digits around it must still agree.
        EXPECT_TRUE(std::regex_match(
            r.out, std::regex("pwset [0-9]+\\.[0-9]+\\.[0-9]+\n" + libs +
                              "Copyright \\(c\\) [0-9]{4} The pwset developers\\. ISC License: "
                              "free to use, copy, modify and distribute, with no warranty\\.\n")))
            << r.out;
    }
}

TEST(Forms, VerifyNeedsNoLock)
{
    scratch s;
    spit(s.path("pw"), "bob:" + std::string(crypt("pw", "ab")) + "\n");
    // The test itself holds the file's lock for the length of the run. A form that needed the lock
    // would wait here.
    filelock busy(s.path("pw"));
    long long t0 = now_ms();
    result r = fed({"-v", "pw", "bob"}, "pw\n", s);
    EXPECT_EQ(r.status, 0);
    // The bound is generous for one DES check, so a busy machine does not trip it, yet it is short
    // enough to notice a run that waited for the lock.
    EXPECT_LT(now_ms() - t0, 2000);
}

// A run on a pseudo-terminal: what it writes there, and the terminal's
// settings and what is left typed and unread there once it has ended.
struct ttyrun {
    int status = -1;
    std::string screen;
    bool echo_after = false;
    int unread = -1;
};

// What a run on a pseudo-terminal meets besides its dialogue.
struct ttyextra {
    int signal = 0;             // sent at the last prompt instead of its answer
    std::string ahead;          // typed before the run starts
    std::function<void()> also; // in the child, once the terminal is its own
};

// Answers each prompt in turn with the line given.
ttyrun on_tty(const std::vector<std::string>& args, const scratch& s,
              const std::vector<std::pair<std::string, std::string>>& dialogue,
              const ttyextra& x = {})
{
    // Zero means that no signal is sent, as there is no signal with that number.
    const int signal = x.signal;
    ttyrun t;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        // ADD_FAILURE is used because an ASSERT needs a function that returns nothing. The result
        // returned has status -1, so the caller's checks fail as well.
        ADD_FAILURE() << "no pseudo-terminal";
        return t;
    }
    std::vector<std::string> argv{pwset_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Written before the child exists, so these bytes already wait in the terminal's input queue
    // when the run starts. The terminal echoes them, since echo is still on then.
    EXPECT_EQ(write(master, x.ahead.data(), x.ahead.size()), static_cast<ssize_t>(x.ahead.size()));
    auto terminal = on_terminal(slave, master);
    pid_t pid = spawn(argv, {.cwd = s.dir(), .in_child = [&] {
                                 // The terminal must be the child's own before the extra step
                                 // runs, as that step may open /dev/tty, which stands for the
                                 // controlling terminal.
                                 terminal();
                                 if (x.also)
                                     x.also();
                             }});
    auto read_until = [&](const std::string& word) {
        // The word is looked for in everything shown so far, so one that has already appeared is
        // found at once. The two prompts can be told apart in spite of that, because "Re-type new
        // password: " has a small n and does not contain "New password: ".
        while (t.screen.find(word) == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            // Five seconds without any output is taken as a missing prompt. The limit is for each
            // wait, not for the whole dialogue.
            if (poll(&p, 1, 5000) <= 0)
                return false;
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                return false;
            t.screen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    for (std::size_t i = 0; i < dialogue.size(); ++i) {
        EXPECT_TRUE(read_until(dialogue[i].first)) << "no prompt " << dialogue[i].first;
        // The answer is only written once echo is off.
        EXPECT_TRUE(echo_is(slave, false));
        if (signal && i + 1 == dialogue.size()) {
            // The signal goes out when the prompt is on the screen and echo is off, the state that
            // has to be undone. The answer in that last pair is never typed.
            kill(pid, signal);
            break;
        }
        // A newline is added to every answer, so an answer with a newline inside makes two
        // complete lines.
        std::string line = dialogue[i].second + "\n";
        EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    t.status = reap(pid);
    pollfd p{master, POLLIN, 0};
    // The parent still has the slave open, so the master never reports an end. A tenth of a second
    // without output, once the run has been reaped, counts as the end.
    while (poll(&p, 1, 100) > 0) {
        char buf[256];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        t.screen.append(buf, static_cast<std::size_t>(n));
    }
    termios tio{};
    // The settings are read through the parent's own descriptor after the run is gone, so they are
    // what the next program on the terminal would find.
    tcgetattr(slave, &tio);
    t.echo_after = tio.c_lflag & ECHO;
    // Counts the bytes that a reader of the terminal could get now. In the usual line mode that
    // means complete lines, which is what a shell would take for commands.
    ioctl(slave, FIONREAD, &t.unread);
    close(slave);
    close(master);
    return t;
}

TEST(Forms, ListAtATerminalShowsTheFilesControlBytesEscaped)
{
    // A site's keys made to move root's terminal: a window title, a screen
    // clear, a clipboard write (OSC 52), a C1 control, a tab, bytes that are
    // no UTF-8. None reaches the terminal raw; printable UTF-8 does.
    scratch s;
    const std::string des = crypt("pw", "ab");
    // The fourth key is written as two literals because a hexadecimal escape takes in as many
    // digits as follow: "\x9b31m" in one piece would be read as one number that is too large.
    const char* keys[] = {"\x1b]0;owned\x07",
                          "\x1b[2J\x1b[H",
                          "\x1b]52;c;ZWNobw==\x07",
                          "a\xc2\x9b"
                          "31m",
                          "x\ty",
                          "j\xfcrgen",
                          "j\xc3\xbcrgen"};
    std::string file;
    for (const char* k : keys)
        file += std::string(k) + ":" + des + "\n";
    spit(s.path("pw"), file);
    // The dialogue is empty, so on_tty just starts the run, waits for its end and collects the
    // screen. Reading a file asks for nothing.
    ttyrun t = on_tty({"-l", "pw"}, s, {});
    EXPECT_EQ(t.status, 0);
    // The newline that pwset writes arrives as CR and LF, because the terminal adds the CR on
    // output.
    const std::string des_note =
        "\tdes\t\tonly 8 bytes count, 7 bits of each; a fast hash: easy to guess offline\r\n";
    // Control bytes are shown as \x and two capital hexadecimal digits. The C1 control is escaped
    // as both of its UTF-8 bytes, C2 and 9B, and a lone FC as one. The tab inside a name is
    // escaped too, so that it cannot pass for a field's end, and the ü written as C3 BC stays a
    // letter.
    EXPECT_EQ(t.screen, "\\x1B]0;owned\\x07" + des_note + "\\x1B[2J\\x1B[H" + des_note +
                            "\\x1B]52;c;ZWNobw==\\x07" + des_note + "a\\xC2\\x9B31m" + des_note +
                            "x\\x09y" + des_note + "j\\xFCrgen" + des_note + "j\xc3\xbcrgen" +
                            des_note);
    // A name given on the command line is the caller's own, said as given.
    result r = pwset({"-D", "pw", "\x1b[2Jbob"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "pwset: User \x1b[2Jbob not found.\n");
}

TEST(Forms, OnATerminalThePasswordIsAskedTwiceWithoutEcho)
{
    // Each prompt on the terminal, and the line's end shown after each
    // answer; also where standard input is the terminal opened only for
    // reading (< /dev/tty).
    auto read_only = [] {
        int fd = open("/dev/tty", O_RDONLY);
        dup2(fd, 0);
        close(fd);
    };
    // The first element is an empty function, which tests as false and changes nothing. The second
    // replaces standard input with a descriptor that cannot be written to, so the prompt has to
    // reach the terminal another way.
    for (const auto& also : {std::function<void()>(), std::function<void()>(read_only)}) {
        const char* what = also ? "standard input read-only" : "standard input read-write";
        scratch s;
        spit(s.path("pw"), "a:1\n");
        ttyrun t = on_tty({"pw", "bob"}, s,
                          {{"New password: ", "t3rm-pw"}, {"Re-type new password: ", "t3rm-pw"}},
                          {.also = also});
        EXPECT_EQ(t.status, 0) << what;
        EXPECT_EQ(t.screen, "New password: \r\nRe-type new password: \r\nAdding user bob\r\n")
            << what;
        EXPECT_TRUE(t.echo_after) << what;
        EXPECT_TRUE(verifies("t3rm-pw", hash_of(slurp(s.path("pw")), "bob"))) << what;
    }
}

TEST(Forms, OnATerminalOnlyWhatIsTypedAtThePromptsIsReadAndNothingIsLeftForTheShell)
{
    // Typed before the prompt, a line showed: thrown away as echo goes off.
    // Typed past the last answer, unseen: thrown away as echo comes back,
    // never left for the shell to read as a command.
    scratch s;
    spit(s.path("pw"), "a:1\n");
    ttyrun t =
        on_tty({"pw", "bob"}, s,
               {{"New password: ", "t3rm-pw"}, {"Re-type new password: ", "t3rm-pw\ntyped-past"}},
               {.ahead = "typed-ahead\n"});
    EXPECT_EQ(t.status, 0) << t.screen;
    EXPECT_TRUE(verifies("t3rm-pw", hash_of(slurp(s.path("pw")), "bob")));
    EXPECT_EQ(t.unread, 0) << "left for the shell";
}

TEST(Forms, OnATerminalAMismatchTouchesNothing)
{
    scratch s;
    spit(s.path("pw"), "a:1\n");
    // Both prompts are answered before the comparison is made, so the message comes after the
    // second one, with echo already due to be back.
    ttyrun t =
        on_tty({"pw", "bob"}, s, {{"New password: ", "one"}, {"Re-type new password: ", "two"}});
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.screen.find("Passwords do not match."), std::string::npos) << t.screen;
    EXPECT_TRUE(t.echo_after);
    // The bytes still have the LF end they were written with, which a rewrite would have changed.
    EXPECT_EQ(slurp(s.path("pw")), "a:1\n");
}

TEST(Forms, OnATerminalVerifyAsksOnce)
{
    scratch s;
    spit(s.path("pw"), "bob:" + std::string(crypt("t3rm", "ab")) + "\n");
    ttyrun t = on_tty({"-v", "pw", "bob"}, s, {{"Password: ", "t3rm"}});
    EXPECT_EQ(t.status, 0) << t.screen;
    EXPECT_NE(t.screen.find("Password for user bob correct."), std::string::npos) << t.screen;
    // A second prompt guards against a slip when a password is set. When one is checked, a slip
    // shows by itself.
    EXPECT_EQ(t.screen.find("Re-type"), std::string::npos);
    EXPECT_TRUE(t.echo_after);
}

TEST(Forms, AnInterruptAtThePromptGivesTheEchoBack)
{
    scratch s;
    spit(s.path("pw"), "a:1\n");
    // The dialogue's single prompt is also its last, so the signal comes in place of an answer.
    ttyrun t = on_tty({"pw", "bob"}, s, {{"New password: ", ""}}, {.signal = SIGINT});
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.screen.find("Interrupted."), std::string::npos) << t.screen;
    EXPECT_TRUE(t.echo_after) << "echo left off";
    EXPECT_EQ(slurp(s.path("pw")), "a:1\n");
}

// Keeps the calling process (a child, before exec) on the CPU it is on.
void one_cpu()
{
    // The affinity is kept over exec and passed on to new threads, so the run's whole pool of
    // hashing threads shares one processor, however many the machine has. The result is ignored:
    // without the limit the batch just finishes sooner.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(sched_getcpu()), &set);
    (void)sched_setaffinity(0, sizeof set, &set);
}

// Eight users: at -C 12 on one CPU, seconds of hashing.
std::string slow_batch()
{
    std::string lines;
    // Each line ends in a newline, so a Ctrl-D typed after the last one stands at the start of a
    // line, where the terminal takes it as the end of input.
    for (int i = 0; i < 8; ++i)
        lines += "u" + std::to_string(i) + ":pw\n";
    return lines;
}

TEST(Forms, InterruptedStandsOnALineOfItsOwnAtATerminal)
{
    // Ctrl-C typed at the terminal (or a SIGTERM), where the run has left a
    // line unended: the prompt, the progress of a batch typed there, the
    // "^C" the terminal shows.
    const std::string lines = slow_batch();
    // The number of words tells the three situations apart further down: two for the prompt, three
    // for the wait on a lock, four for the batch. A new row has to keep to that. The "^C" shows
    // while hashing or waiting, when echo is on, but not at the prompt, where it is off.
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string until; // on the screen before the interrupt
        bool typed;        // Ctrl-C typed, else SIGTERM
        std::string ends;  // how the screen ends
    } cases[] = {
        {"the prompt", {"pw", "bob"}, "New password: ", true, "New password: \r\nInterrupted.\r\n"},
        {"the progress, typed",
         {"-C", "12", "-b", "pw"},
         " users",
         true,
         " users^C\r\nInterrupted.\r\n"},
        {"the progress, killed",
         {"-C", "12", "-b", "pw"},
         " users",
         false,
         " users\r\nInterrupted.\r\n"},
        {"a wait, typed", {"pw", "bob", "x"}, "...\r\n", true, "...\r\n^C\r\nInterrupted.\r\n"},
        {"a wait, killed", {"pw", "bob", "x"}, "...\r\n", false, "...\r\nInterrupted.\r\n"},
    };
    for (const auto& c : cases) {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        // The lock is taken for every row and given back at once where no wait is wanted. For the
        // wait it stays with the test until the row ends, so the run cannot get past it before the
        // interrupt.
        filelock held(s.path("pw"));
        if (c.args.size() == 3)
            ASSERT_TRUE(held.held()); // the wait's
        else
            held.release();
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        std::vector<std::string> argv{pwset_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        bool batch = c.args.size() == 4;
        pid_t pid = spawn(argv, {.cwd = s.dir(), .in_child = [&] {
                                     on_terminal(slave, master)();
                                     // Confined to one processor, the eight hashes take long
                                     // enough for the interrupt to arrive while they are still
                                     // being made.
                                     if (batch)
                                         one_cpu();
                                 }});
        std::string screen;
        // Typed only once echo is off (turning it off drops what came before).
        auto echo_off = [&] {
            termios tio{};
            // At most 500 looks of 10 ms each, about 5 s. It stops without a failure of its own,
            // and the screen checks below show what went wrong.
            for (int k = 0; k < 500 && tcgetattr(slave, &tio) == 0 && (tio.c_lflag & ECHO); ++k)
                usleep(10000);
        };
        if (batch) {
            EXPECT_TRUE(screen_until(master, screen, "Ctrl-D:\r\n")) << screen;
            echo_off();
            std::string typed = lines + "\x04";
            EXPECT_EQ(write(master, typed.data(), typed.size()),
                      static_cast<ssize_t>(typed.size()));
        }
        EXPECT_TRUE(screen_until(master, screen, c.until)) << c.name << ": " << screen;
        // At a prompt Ctrl-C is typed once echo is off: it shows nothing.
        if (c.args.size() == 2)
            echo_off();
        // Typed at the master, the byte 3 passes through the terminal, which shows it where echo
        // is on and sends SIGINT to the foreground process group. SIGTERM goes to the process
        // directly and leaves no mark on the screen.
        if (c.typed)
            EXPECT_EQ(write(master, "\x03", 1), 1);
        else
            kill(pid, SIGTERM);
        // An interrupted run ends by itself with status 1 and not through the signal, which reap
        // would report as 128 and the signal's number.
        EXPECT_EQ(reap(pid), 1) << c.name;
        (void)screen_until(master, screen, ""); // all it shows
        close(slave);
        close(master);
        // Without this the subtraction below would wrap around for a short screen, and substr
        // would throw in place of a clear failure.
        ASSERT_GE(screen.size(), c.ends.size()) << c.name << ": " << screen;
        EXPECT_EQ(screen.substr(screen.size() - c.ends.size()), c.ends) << c.name << ": " << screen;
        EXPECT_EQ(slurp(s.path("pw")), "a:1\n") << c.name;
    }
}

TEST(Forms, ASignalOfAFaultAtThePromptStillGivesTheEchoBack)
{
    // These signals usually come from the program itself. Here they are sent from outside, which
    // makes the moment certain: at the prompt, with echo off.
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGSYS, SIGFPE, SIGILL}) {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        ttyrun t = on_tty({"pw", "bob"}, s, {{"New password: ", ""}}, {.signal = sig});
        bool reported = false; // the sanitizers' own handlers report these and end the run
#ifdef PWSET_SANITIZE
        reported = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE;
#endif
        if (!reported) {
            // The run must still end by the signal, so that its parent sees the true cause. Giving
            // the echo back comes in between and does not change the status.
            EXPECT_EQ(t.status, 128 + sig) << strsignal(sig) << ": it ends as the signal would";
        }
        EXPECT_TRUE(t.echo_after) << strsignal(sig) << ": echo left off";
        EXPECT_EQ(slurp(s.path("pw")), "a:1\n");
    }
}

// Whether a child of process parent is stopped, waiting up to 5 s for one.
bool child_stopped(pid_t parent)
{
    // The kernel lists the direct children of a process in this file, their numbers parted by
    // spaces. The shell has one thread, whose number is that of the process.
    std::string children =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    for (int i = 0; i < 500; ++i, usleep(10000)) {
        std::istringstream pids(slurp(children));
        for (std::string pid; pids >> pid;) {
            std::string stat;
            // A child can end between the listing and the reading of its stat file. That is no
            // error for this search, which goes on with the next one.
            try {
                stat = slurp("/proc/" + pid + "/stat");
            } catch (const std::runtime_error&) {
                continue;
            }
            // The command's name stands in parentheses and may itself contain spaces or
            // parentheses, so the last ")" is the one that ends it. The state letter follows after
            // a space, and T means stopped by a signal.
            std::size_t name_end = stat.rfind(')');
            if (name_end != std::string::npos && stat.compare(name_end, 4, ") T ") == 0)
                return true;
        }
    }
    return false;
}

TEST(Forms, StoppedAtThePromptAndBroughtBackThePasswordStillDoesNotShow)
{
    // At the prompt of an interactive shell: Ctrl-Z and fg, twice; or the
    // run started in the background (&), where it stops as it turns echo
    // off, then fg. While the run is stopped the shell has the terminal as it
    // was (echo on): bash puts back the settings it keeps, sh (dash) nothing.
    // Continued, the run turns echo off again: asks again, or reads on the
    // batch's lines unseen.
    struct shell {
        const char* name;
        std::vector<std::string> argv;
    };
    // No startup files are read, so the prompt and settings are the same on each machine. Line
    // editing is off in bash because it would switch echo off by itself at the shell's prompt, and
    // this test tells who has the terminal by looking at echo.
    const shell shells[] = {
        {"bash", {"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"}},
        {"sh", {"/bin/sh", "-i"}},
    };
    for (const shell& sh : shells)
        for (bool batch : {false, true})
            for (bool background : {false, true}) {
                std::string what = std::string(sh.name) + (batch ? ", a batch" : ", a prompt") +
                                   (background ? ", started in the background" : ", Ctrl-Z");
                scratch s;
                spit(s.path("pw"), "a:1\n");
                int master = -1;
                int slave = -1;
                ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
                // PS1 gives both shells the same prompt, "$ ", which is the mark the test waits
                // for.
                pid_t pid = spawn(sh.argv, {.cwd = s.dir(),
                                            .env = {"PS1=$ ", "TERM=dumb", "ENV=/dev/null"},
                                            .in_child = on_terminal(slave, master)});
                std::string screen;
                // From says where in the collected text to start looking. Without it a prompt that
                // was shown earlier would satisfy a wait for a new one.
                auto read_until = [&](const std::string& word, std::size_t from) {
                    return screen_until(master, screen, word, from);
                };
                auto type = [&](const std::string& text) {
                    EXPECT_EQ(write(master, text.data(), text.size()),
                              static_cast<ssize_t>(text.size()));
                };
                const std::string prompt = batch ? "Ctrl-D:" : "New password: ";
                // Brought back with fg once stopped: asked again with echo off.
                auto brought_back = [&] {
                    // Echo must be on again before fg is typed: it shows that the shell has the
                    // terminal back, and the word would otherwise reach nobody who could see it.
                    EXPECT_TRUE(echo_is(slave, true)) << what << ": the shell is left typing blind";
                    type("fg\n");
                    // The screen text grows only when it is read, so taking its length after
                    // typing loses nothing: whatever fg brings up will be appended behind this
                    // point.
                    std::size_t at = screen.size();
                    if (!batch) {
                        EXPECT_TRUE(read_until(prompt, at))
                            << what << ": not asked again: " << screen;
                    }
                    // A batch does not repeat its invitation, so echo going off is its only sign
                    // that it reads again.
                    return echo_is(slave, false);
                };
                // A lambda of its own, because a failed ASSERT returns from the function it stands
                // in. Here that is the lambda, and the shell is still ended and the descriptors
                // closed below.
                auto check = [&] {
                    ASSERT_TRUE(read_until("$ ", 0)) << what << ": " << screen;
                    type(pwset_path() + (batch ? " -b pw" : " pw bob") +
                         (background ? " &\n" : "\n"));
                    ASSERT_TRUE(read_until(prompt, 0)) << what << ": " << screen;
                    if (background) {
                        // In the background the run shows its prompt, but changing the terminal's
                        // settings from there raises SIGTTOU, which stops it. The stop is looked
                        // up in /proc, as the screen need not show it.
                        ASSERT_TRUE(child_stopped(pid)) << what << ": " << screen;
                        ASSERT_TRUE(brought_back()) << what << ": echo on after fg";
                    } else {
                        ASSERT_TRUE(echo_is(slave, false)) << what;
                        // Twice, as the first stop and continuation must leave the run able to do
                        // the same again.
                        for (int stop = 0; stop < 2; ++stop) {
                            type("\x1a"); // Ctrl-Z
                            ASSERT_TRUE(read_until("$ ", screen.size())) << what << ": " << screen;
                            ASSERT_TRUE(brought_back()) << what << ": echo on after fg " << stop;
                        }
                    }
                    std::size_t at = screen.size();
                    if (batch) {
                        // The user is typed after the run has been brought back, so the line shows
                        // both that reading goes on and, further down, that it was not shown.
                        type("carol:typed-after-fg\n\x04");
                        ASSERT_TRUE(read_until("Adding user carol", at)) << what << ": " << screen;
                        EXPECT_TRUE(echo_is(slave, true))
                            << what << ": echo left off after the run";
                        return;
                    }
                    type("typed-after-fg\n");
                    ASSERT_TRUE(read_until("Re-type new password: ", at)) << what << ": " << screen;
                    ASSERT_TRUE(echo_is(slave, false)) << what;
                    type("typed-after-fg\n");
                    ASSERT_TRUE(read_until("Adding user bob", at)) << what << ": " << screen;
                    EXPECT_TRUE(echo_is(slave, true)) << what << ": echo left off after the run";
                };
                check();
                type("exit\n");
                kill(pid, SIGKILL); // a shell left waiting by a failed check
                (void)reap(pid);
                close(slave);
                close(master);
                // Both passwords and the batch's line contain "typed-", and the commands typed at
                // the shell do not. If the text is on the screen, it was echoed while a password
                // was being entered.
                EXPECT_EQ(screen.find("typed-"), std::string::npos)
                    << what << ": the password showed: " << screen;
                std::string after = slurp(s.path("pw"));
                EXPECT_TRUE(verifies("typed-after-fg", hash_of(after, batch ? "carol" : "bob")))
                    << what << ": " << after;
            }
}

TEST(Forms, AStopTheParentIgnoresStaysIgnoredWhileEchoIsOff)
{
    // A parent without job control that ignores Ctrl-Z (sh -c with a trap
    // of TSTP to nothing) would never continue a run that stopped. Its job
    // is a process group of its own in the terminal's session, as under a
    // login, so that a stop would stop it. Ctrl-Z does nothing: the run
    // reads on.
    for (bool batch : {false, true}) {
        const char* what = batch ? "a batch" : "a prompt";
        scratch s;
        spit(s.path("pw"), "a:1\n");
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // A trap with an empty action makes the shell ignore the signal, and ignored signals stay
        // ignored in the programs it starts. That is how pwset comes to inherit it.
        std::string command = "trap '' TSTP; " + pwset_path() + (batch ? " -b pw" : " pw bob");
        auto terminal = on_terminal(slave, master);
        pid_t pid = spawn({"/bin/sh", "-c", command}, {.cwd = s.dir(), .in_child = [terminal] {
                                                           terminal();
                                                           pid_t job = fork();
                                                           // The first process leads the session and stays
                                                           // behind as the parent that waits. It passes the
                                                           // job's status on as its own, so the reap in the
                                                           // test sees how pwset ended.
                                                           if (job != 0)
                                                               _exit(reap(job));
                                                           setpgid(0, 0);
                                                           // Taking the terminal from a group that is not in
                                                           // the foreground raises SIGTTOU, which would stop
                                                           // the job right here. It is ignored for that one
                                                           // call and then set back, since an ignored signal
                                                           // would be inherited by the run and change what is
                                                           // tested.
                                                           signal(SIGTTOU, SIG_IGN);
                                                           tcsetpgrp(0, getpid());
                                                           signal(SIGTTOU, SIG_DFL);
                                                       }});
        std::string screen;
        auto type = [&](const std::string& text) {
            EXPECT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        };
        EXPECT_TRUE(screen_until(master, screen, batch ? "Ctrl-D:" : "New password: "))
            << what << ": " << screen;
        EXPECT_TRUE(echo_is(slave, false)) << what;
        type("\x1a"); // Ctrl-Z
        if (batch) {
            // The line is typed after Ctrl-Z. If the run had stopped, nobody would read it and the
            // wait for "Adding user bob" below would time out.
            type("bob:st4y-pw\n\x04");
        } else {
            type("st4y-pw\n");
            EXPECT_TRUE(screen_until(master, screen, "Re-type new password: "))
                << what << ": " << screen;
            EXPECT_TRUE(echo_is(slave, false)) << what;
            type("st4y-pw\n");
        }
        // Kept in a variable so that the clean-up can come before the check: a run that stopped
        // must be ended first, or reap would wait for it without end.
        bool done = screen_until(master, screen, "Adding user bob");
        if (!done)
            kill(pid, SIGKILL); // the session's end ends a stopped run
        int status = reap(pid);
        close(slave);
        close(master);
        EXPECT_TRUE(done) << what << ": stopped, never to be continued: " << screen;
        EXPECT_EQ(status, 0) << what;
        // First and last place are the same when the prompt was shown once, so the ignored stop
        // did not make the run ask again. In the batch neither is found, and the two are equal as
        // well.
        EXPECT_EQ(screen.find("New password: "), screen.rfind("New password: ")) << what;
        EXPECT_TRUE(verifies("st4y-pw", hash_of(slurp(s.path("pw")), "bob"))) << what;
    }
}

TEST(Forms, VerifyHoldsNoLockWhileThePasswordIsTyped)
{
    // Its file carries a record (an update killed once the file was
    // complete): -v takes both locks to finish it, then lets them go before
    // it asks, so that nobody waits while the administrator types.
    NEEDS_PRELOAD();
    scratch s;
    spit(s.path("pw"), "a:1\nbob:" + std::string(crypt("old", "ab")) + "\n");
    // The update of carol is ended just before it would remove its record, an extended attribute
    // of the file. Her entry is written by then, but the file still looks like one whose update is
    // under way.
    result killed = pwset(
        {"pw", "carol", "x"},
        {.cwd = s.dir(), .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_KILL=before:removexattr:pw"}});
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = spawn({pwset_path(), "-v", "pw", "bob"},
                      {.cwd = s.dir(), .in_child = on_terminal(slave, master)});
    std::string screen;
    ASSERT_TRUE(screen_until(master, screen, "Password: ")) << screen;
    int name = -1;
    // Tried from the test's own process while the run waits at its prompt: 0 means that the lock
    // was free and is now the test's. It is given back at once.
    EXPECT_EQ(platform::namedlock_try(transaction::lock_name, name), 0)
        << "the update lock is held at the prompt";
    platform::namedlock_release(name);
    int fd = open(s.path("pw").c_str(), O_RDONLY);
    // LOCK_NB makes flock fail at once in place of waiting if another process has the lock.
    // Closing the descriptor gives the lock back.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the file's lock is held at the prompt";
    close(fd);
    ASSERT_TRUE(echo_is(slave, false));
    ASSERT_EQ(write(master, "old\n", 4), 4);
    EXPECT_EQ(reap(pid), 0) << screen;
    close(slave);
    close(master);
}

TEST(Forms, ABatchTypedAtATerminalIsNotShown)
{
    scratch s;
    spit(s.path("pw"), "a:1\n");
    // Asked for on standard error: the lines, then the end of input (^D).
    ttyrun t = on_tty(
        {"-b", "pw"}, s,
        {{"Enter USER:PASSWORD lines, then Ctrl-D:\r\n", "bob:b4tch-pw\ncarol:c4rol-pw\n\x04"}});
    EXPECT_EQ(t.status, 0) << t.screen;
    EXPECT_EQ(t.screen.rfind("Enter USER:PASSWORD lines, then Ctrl-D:\r\n", 0), 0u) << t.screen;
    EXPECT_EQ(t.screen.find("b4tch"), std::string::npos) << "echoed: " << t.screen;
    EXPECT_EQ(t.screen.find("c4rol"), std::string::npos) << "echoed: " << t.screen;
    EXPECT_TRUE(t.echo_after);
    // The lines were read though not shown, which the check of bob's password proves.
    EXPECT_TRUE(verifies("b4tch-pw", hash_of(slurp(s.path("pw")), "bob")));
}

TEST(Forms, ASlowBatchShowsItsProgressOnlyAtATerminal)
{
    // Eight bcrypt hashes at cost 12 on one CPU take seconds; a terminal is
    // told how far the batch is, once a second, and the last line says all
    // of it.
    const std::string lines = slow_batch();
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    scratch s;
    spit(s.path("pw"), "");
    // Standard input is not the terminal here, standard error alone is, and that is enough for the
    // progress to be shown.
    result r =
        pwset({"-C", "12", "-b", "pw"}, {.cwd = s.dir(), .input = lines, .in_child = [slave] {
                                             one_cpu();
                                             dup2(slave, 2);
                                         }});
    // The test's copy of the slave is closed before reading. With no slave open any more, the
    // master's reads end after the last output and do not wait for more.
    close(slave);
    std::string screen;
    (void)screen_until(master, screen, ""); // all it shows
    close(master);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(screen.find("\rpwset: hashed "), std::string::npos) << screen;
    // Each report starts with a CR, so it overwrites the one before on the same line, and the last
    // alone ends the line. It counts the whole batch even if that finished between two reports.
    const std::string last = "\rpwset: hashed 8 of 8 users\r\n";
    ASSERT_GE(screen.size(), last.size());
    EXPECT_EQ(screen.substr(screen.size() - last.size()), last) << screen;
    // Not at a terminal: nothing.
    scratch q;
    spit(q.path("pw"), "");
    result quiet =
        pwset({"-C", "12", "-b", "pw"}, {.cwd = q.dir(), .input = lines, .in_child = one_cpu});
    EXPECT_EQ(quiet.status, 0);
    // The cost's warning alone.
    EXPECT_EQ(quiet.err.find("hashed"), std::string::npos) << quiet.err;
    // One line end is the warning about the slow cost, which belongs on standard error with or
    // without a terminal. A second one would be a report of progress.
    EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err;
}

TEST(Forms, AFormWhoseResultIsItsOutputFailsWhenTheOutputIsLost)
{
    auto full = [] {
        // A write to /dev/full fails with ENOSPC, as on a full disk.
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        close(fd);
    };
    auto closed_pipe = [] {
        int p[2];
        if (pipe(p) == 0) {
            // With the reading end closed a write fails with EPIPE and also raises SIGPIPE, which
            // ends a process by default. The status of 1 and the message show that the run reports
            // the failure and is not ended by the signal.
            close(p[0]);
            dup2(p[1], 1);
            close(p[1]);
        }
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n", "bob", "pw"}, {"-h"}, {"-V"}})
        for (const auto& out : {std::function<void()>(full), std::function<void()>(closed_pipe)}) {
            scratch s;
            result r = pwset(args, {.cwd = s.dir(), .in_child = out});
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_EQ(r.err, "pwset: Could not write standard output.\n") << args[0];
        }
    // The list, and the verdict of a password that is right, too.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-l", "pw"}, {"-v", "pw", "a"}})
        for (const auto& out : {std::function<void()>(full), std::function<void()>(closed_pipe)}) {
            scratch s;
            spit(s.path("pw"), "a:" + std::string(crypt("x", "ab")) + "\n");
            result r = pwset(args, {.cwd = s.dir(), .input = "x\n", .in_child = out});
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_EQ(r.err, "pwset: Could not write standard output.\n") << args[0];
        }
    // A form that writes a file still completes its update.
    scratch s;
    spit(s.path("pw"), "a:1\n");
    result r = pwset({"pw", "bob", "pw"}, {.cwd = s.dir(), .in_child = full});
    // Here the result is the changed file, and the message is an extra. A caller told of a failure
    // might set the password again for no reason.
    EXPECT_EQ(r.status, 0);
    // "a:1" with its CR and LF takes five bytes and "bob:" four, so the hash starts at offset 9.
    // It is a DES hash of 13 characters.
    EXPECT_TRUE(hash_matches("pw", slurp(s.path("pw")).substr(9, 13)));
}

TEST(Forms, MethodHelpListsWhatThisSystemOffers)
{
    // Strongest first, the default marked, and what a hash takes here (a
    // figure of this machine's: its digits are not the point).
    const std::regex line("([a-z0-9]+) +(no cost|cost [0-9]+ to [0-9]+, default [0-9]+) +"
                          "(under 1|[0-9]+) ms a hash here( \\(the default\\))?");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-m", "help"}, {"--method=help"}, {"-m", "HELP"}}) {
        scratch s;
        result r = pwset(args, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "");
        std::vector<std::string> names;
        std::vector<std::string> costs;
        std::string chosen;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            bool matched = std::regex_match(l, m, line);
            EXPECT_TRUE(matched) << args[0] << ": " << l;
            if (!matched)
                continue;
            names.push_back(m[1]);
            costs.push_back(m[2]);
            // Appended and not assigned, so two marked lines would give two names run together and
            // fail the comparison with "bcrypt".
            if (m[4].matched)
                chosen += m[1];
        }
        // The order is part of what is checked, from the strongest to the weakest, and the costs
        // below are compared in the same order. The default is marked where it stands, not moved
        // to the top.
        EXPECT_EQ(names, (std::vector<std::string>{"yescrypt", "bcrypt", "sha512", "sha256", "apr1",
                                                   "md5", "des"}))
            << "a libcrypt without one of these would leave it out";
        EXPECT_EQ(costs,
                  (std::vector<std::string>{"cost 1 to 11, default 5", "cost 4 to 31, default 5",
                                            "cost 1000 to 999999999, default 5000",
                                            "cost 1000 to 999999999, default 5000", "no cost",
                                            "no cost", "no cost"}));
        EXPECT_EQ(chosen, "bcrypt");
    }
}

TEST(Forms, UsageErrorsNameTheWordOnStandardError)
{
    // Four ways to go wrong: an option that does not exist, a value where none is taken, a value
    // that is no number and a value left out. All end in status 16, with the reason on the first
    // line and where to find help on the second.
    struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"-x", "pw", "bob"}, "unknown option '-x'"},
        {{"--create=1", "pw", "bob"}, "option '--create' takes no value"},
        {{"-C", "abc", "pw", "bob"}, "-C: 'abc' is not a number"},
        {{"--method"}, "option '--method' needs a value"},
    };
    for (const auto& c : cases) {
        scratch s;
        spit(s.path("pw"), "bob:old\n");
        result r = pwset(c.args, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 16);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "pwset: " + c.why + "\npwset: Try 'pwset --help'.\n");
        EXPECT_EQ(slurp(s.path("pw")), "bob:old\n");
    }
    // An error of -n leaves its standard output empty: out=$(pwset -n ...)
    // never takes a message for the entry.
    scratch s;
    result r = pwset({"-n", "-m", "bogus", "bob", "pw"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("pwset: Unknown hash method bogus ", 0), 0u) << r.err;
}

TEST(Forms, ThePasswordFromAGivenDescriptor)
{
    scratch s;
    spit(s.path("pw"), "a:1\n");
    // Two lines, of which the first is the password, as on standard input. The file lies beside
    // the scratch directory and is removed at the end.
    std::string file = s.dir() + ".fd";
    spit(file, "fr0m-fd\nsecond line\n");
    // Descriptor 0 too: standard input, read once.
    struct row {
        std::vector<std::string> args;
        int fd;
    };
    // The rows build on each other: the first sets bob's password and the third checks it. The
    // number may be joined to the option with "=" or follow it as a word of its own. For
    // descriptor 0 the file takes the place of the input that the run was given.
    for (const row& w :
         {row{{"--password-fd=5", "pw", "bob"}, 5}, row{{"--password-fd", "5", "-n", "eve"}, 5},
          row{{"--password-fd=0", "-v", "pw", "bob"}, 0}}) {
        const std::vector<std::string>& args = w.args;
        int to = w.fd;
        // Standard input has a text of its own that is not the password. If it were read, the hash
        // would not verify below.
        result r = pwset(args, {.cwd = s.dir(), .input = "not this\n", .in_child = [file, to] {
                                    int fd = open(file.c_str(), O_RDONLY);
                                    dup2(fd, to);
                                    close(fd);
                                }});
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
        if (args[1] == "-v") {
            EXPECT_EQ(r.out, "Password for user bob correct.\n");
            continue;
        }
        // The row that prints has its entry on standard output: "eve:" is cut from the front and
        // the newline from the end. The other has it in the file.
        std::string h = args[2] == "-n" ? r.out.substr(4, r.out.size() - 5)
                                        : hash_of(slurp(s.path("pw")), "bob");
        EXPECT_TRUE(verifies("fr0m-fd", h)) << h;
    }
    // Descriptor 9 was never opened in the child, so the error is that of a bad descriptor. The
    // next run uses one that is open, where the error comes from the read.
    result r = pwset({"--password-fd=9", "pw", "bob"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pwset: Could not read the password: descriptor 9: Bad file descriptor.\n");
    // One open on what cannot be read: its errno.
    r = pwset({"--password-fd=5", "pw", "bob"}, {.cwd = s.dir(), .in_child = [] {
                                                     int fd = open(".", O_RDONLY | O_DIRECTORY);
                                                     dup2(fd, 5);
                                                 }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pwset: Could not read the password: descriptor 5: Is a directory.\n");
    std::remove(file.c_str());
}

TEST(Forms, APasswordDescriptorIsReadBeforeThePasswordFileIsOpened)
{
    // Every form that reads one: with no password file there, the run still
    // waits for the descriptor's text first, and only then fails.
    struct form {
        std::vector<std::string> args;
        std::string text;
    };
    const form forms[] = {
        {{"absent.pw", "bob"}, "fr0m-fd\n"},
        {{"-v", "absent.pw", "bob"}, "fr0m-fd\n"},
        {{"-b", "absent.pw"}, "bob:fr0m-fd\n"},
    };
    for (const form& f : forms) {
        scratch s;
        int p[2];
        // Both ends are closed on exec, and dup2 in the child makes a copy without that flag. The
        // run thus has descriptor 5 alone, and not the write end, which would keep it from ever
        // seeing the end of its input.
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        std::vector<std::string> argv{pwset_path(), "--password-fd=5"};
        argv.insert(argv.end(), f.args.begin(), f.args.end());
        pid_t pid = spawn(argv, {.cwd = s.dir(), .in_child = [&] { dup2(p[0], 5); }});
        close(p[0]);
        // The run being asleep in read while nothing has been written yet is the proof of the
        // order: had it looked at the missing file first, it would have ended by now.
        bool waits = blocked_in(pid, {SYS_read});
        EXPECT_TRUE(waits) << f.args[0] << ": the file looked at first";
        // The write is made only while somebody reads. On a pipe without a reader it would raise
        // SIGPIPE and end the test program itself.
        if (waits) {
            EXPECT_EQ(write(p[1], f.text.data(), f.text.size()),
                      static_cast<ssize_t>(f.text.size()));
        }
        close(p[1]);
        // With the text delivered, the run goes on to the missing file and fails there with status
        // 1. At a terminal the order is the other way round, and the file is looked at before the
        // prompt.
        EXPECT_EQ(reap(pid), 1) << f.args[0];
        EXPECT_TRUE(s.names().empty()) << f.args[0];
    }
}

TEST(Forms, APasswordDescriptorThatIsNotOpenIsNeverReadFrom)
{
    // Closed in the caller, it would be the next descriptor pwset opens:
    // the password file's own, whose first line would be the password.
    const std::string file = "alice:" + std::string(crypt("alice:x", "ab")) + "\n";
    // A new descriptor gets the lowest free number, so 3 to 6 are those that the run's own first
    // files would receive.
    for (int fd = 3; fd <= 6; ++fd) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-v", "pw", "alice"},
                                                     {"pw", "bob"},
                                                     {"-b", "pw"},
                                                     {"-n", "bob"}}) {
            std::string what = args[0] + " with --password-fd=" + std::to_string(fd);
            scratch s;
            spit(s.path("pw"), file);
            std::vector<std::string> call{"--password-fd=" + std::to_string(fd)};
            call.insert(call.end(), args.begin(), args.end());
            // Closes whatever was inherited above the three standard descriptors, so the one named
            // is surely not open when the run starts, whatever the test program had open itself.
            result r = pwset(call, {.cwd = s.dir(), .in_child = [] { close_range(3, ~0U, 0); }});
            EXPECT_EQ(r.status, 1) << what << ": " << r.out;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err, "pwset: Could not read the password: descriptor " +
                                 std::to_string(fd) + ": Bad file descriptor.\n")
                << what;
            expect_untouched(s, "pw", file, what);
        }
    }
}

TEST(Forms, APasswordDescriptorIsReadEvenWhenStandardInputIsATerminal)
{
    // A script started from a shell: its terminal is standard input, the
    // password comes from the descriptor; no prompt may wait (bounded by an
    // alarm, which ends a run that waits as an interrupt).
    scratch s;
    spit(s.path("pw"), "a:1\n");
    // This file is inside the scratch directory, which is not listed in this test. It is written
    // anew for each form, as the batch needs a user in front of the password.
    std::string file = s.path("secret");
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct form {
        std::vector<std::string> args;
        std::string text;
    };
    // The order matters here too: the first run sets the password that the second one checks.
    for (const form& f : {form{{"--password-fd=5", "pw", "bob"}, "fr0m-fd\n"},
                          form{{"--password-fd=5", "-v", "pw", "bob"}, "fr0m-fd\n"},
                          form{{"--password-fd=5", "-b", "pw"}, "carol:fr0m-fd\n"}}) {
        const std::vector<std::string>& args = f.args;
        spit(file, f.text);
        result r = pwset(args, {.cwd = s.dir(), .in_child = [slave, master, file] {
                                    // A terminal can become the controlling one only for a
                                    // session's leader that has none yet. When that leader ends
                                    // the terminal is free again, so each run in turn can take it.
                                    setsid();
                                    ioctl(slave, TIOCSCTTY, 0);
                                    dup2(slave, 0);
                                    close(master);
                                    int fd = open(file.c_str(), O_RDONLY);
                                    dup2(fd, 5);
                                    // An alarm outlives exec. A run that waited at a prompt would
                                    // otherwise keep the test waiting for ever, as nobody types
                                    // here.
                                    alarm(10);
                                }});
        EXPECT_EQ(r.status, 0) << args[1] << ": " << r.out << r.err;
        EXPECT_EQ(r.err, "") << args[1];
    }
    EXPECT_TRUE(verifies("fr0m-fd", hash_of(slurp(s.path("pw")), "bob")));
    EXPECT_TRUE(verifies("fr0m-fd", hash_of(slurp(s.path("pw")), "carol")));
    close(slave);
    close(master);
}

TEST(Forms, OnATerminalTheFileIsCheckedBeforeThePasswordIsAskedFor)
{
    scratch s;
    // No dialogue is given, since no prompt is expected. If one came, the run would wait for an
    // answer.
    ttyrun t = on_tty({"absent.pw", "bob"}, s, {});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.screen.find("New password"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("pwset: Could not open passwd file absent.pw for reading: No such "
                            "file or directory (use -c to create it).\r\n"),
              std::string::npos)
        << t.screen;
    // With -c a missing file is fine: it is asked for.
    t = on_tty({"-c", "new.pw", "bob"}, s,
               {{"New password: ", "t3rm-pw"}, {"Re-type new password: ", "t3rm-pw"}});
    EXPECT_EQ(t.status, 0) << t.screen;
    EXPECT_TRUE(verifies("t3rm-pw", hash_of(slurp(s.path("new.pw")), "bob")));
    // A batch typed at the terminal, the same: nobody types lines that
    // cannot be set.
    t = on_tty({"-b", "absent.pw"}, s, {});
    EXPECT_EQ(t.status, 1);
    // The whole screen is compared, which also shows that the invitation to type the lines did not
    // come first.
    EXPECT_EQ(t.screen, "pwset: Could not open passwd file absent.pw for reading: No such file or "
                        "directory (use -c to create it).\r\n");
    t = on_tty({"-c", "-b", "made.pw"}, s,
               {{"Enter USER:PASSWORD lines, then Ctrl-D:\r\n", "carol:b4tch\n\x04"}});
    EXPECT_EQ(t.status, 0) << t.screen;
    EXPECT_TRUE(verifies("b4tch", hash_of(slurp(s.path("made.pw")), "carol")));
}

TEST(Forms, AnEndlessPasswordIsRefusedWithoutReadingItAll)
{
    // Standard input from /dev/zero: one line that never ends. Under an
    // address-space limit, reading it whole would run out of memory.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n", "bob"}, {"pw", "bob"}}) {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        result r = pwset(args, {.cwd = s.dir(), .in_child = [] {
                                    // /dev/zero gives bytes without end and never a newline. The
                                    // refusal is for the length and not for the NUL bytes, so it
                                    // is made once the limit of 511 is passed, before the contents
                                    // are judged.
                                    int fd = open("/dev/zero", O_RDONLY);
                                    dup2(fd, 0);
                                    close(fd);
#ifndef PWSET_SANITIZE
                                    // 256 << 20 is 256 MiB, plenty for a normal run. The limit is
                                    // left out under the sanitizers, which reserve far more
                                    // address space than that for their own use.
                                    rlimit l{256 << 20, 256 << 20};
                                    setrlimit(RLIMIT_AS, &l);
#endif
                                }});
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "pwset: Password is longer than 511 characters.\n") << args[0];
        EXPECT_EQ(slurp(s.path("pw")), "a:1\n");
    }
}

} // namespace
