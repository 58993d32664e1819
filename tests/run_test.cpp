// The update run, end to end: the built binary run in a scratch directory,
// its status, output and the password file's exact bytes checked.
#include "harness.h"

#include <crypt.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

// Handed over as the third argument in every Rewrite case, then checked against the hash that the
// run wrote.
const std::string pw = "s3cr3t!pw";

// Checks a rewritten file line by line; "@" stands for the user's new
// entry, whose hash must be one of `password`.
void expect_lines(const std::string& bytes, const std::vector<std::string>& want,
                  const std::string& user, const std::string& password)
{
    auto got = crlf_lines(bytes);
    // The loop below indexes got by want's positions, so the counts must agree first. ASSERT
    // returns only from this helper, so the calling test goes on after a failure here.
    ASSERT_EQ(got.size(), want.size()) << bytes;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] != "@") {
            EXPECT_EQ(got[i], want[i]) << "line " << i;
            continue;
        }
        // An entry is the user, a colon and a 13-character hash, the length of a traditional DES
        // crypt hash: for bob that is 3 + 1 + 13 = 17 bytes. Stopping here on a wrong length also
        // keeps the substr calls below within the line.
        ASSERT_EQ(got[i].size(), user.size() + 1 + 13) << "line " << i << ": " << got[i];
        EXPECT_EQ(got[i].substr(0, user.size() + 1), user + ":");
        // The hash is tested against the password rather than compared with a fixed text, so the
        // table needs no hash of its own.
        EXPECT_TRUE(hash_matches(password, got[i].substr(user.size() + 1))) << got[i];
    }
}

// One run: the file's bytes before it, the user given, and the lines wanted afterwards with "@"
// for the new entry. The replaced flag selects the message expected, "Changing password for user"
// or "Adding user".
struct rewritecase {
    const char* name;
    std::string before;
    std::string user;
    std::vector<std::string> after;
    bool replaced;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's own
// namespace. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const rewritecase& c, std::ostream* os)
{
    *os << c.name;
}

// Every byte value that neither ends a line nor is dropped on reading.
const std::string plainbytes = [] {
    std::string s;
    // The counter is an int because an unsigned char would wrap before reaching 256 and the loop
    // would not end. Four values are left out, so 252 remain, NUL and ':' among them.
    for (int c = 0; c < 256; ++c)
        if (c != '\n' && c != '\r' && c != 4 && c != 0x1a)
            s.push_back(static_cast<char>(c));
    return s;
}();

// 100010 bytes in all, used both as a first line and as a last line without a line end. This
// constant, plainbytes and u255 must stay above rewritecases: objects in one file are initialised
// in the order they are defined, and the table copies them.
const std::string longline = std::string(100000, 'L') + ":hash:more";
// The longest user name accepted; user_of_256 in failcases is one byte past it.
const std::string u255(255, 'u');

// In line_ends_normalised, \n, \r\n and byte 4 each end a line, so the input gives a:1, b:2, c:3
// and d:4, and the absent user x is appended fifth. Its literal is split after \x04 because the c
// that follows would be read as another hex digit. The NUL case passes its length, 6 + 6 = 12
// bytes, since a string built from a bare literal would stop at the NUL.
const rewritecase rewritecases[] = {
    {"replaced_in_the_middle",
     "alice:AAAAAAAAAAAAA\nbob:BBBBBBBBBBBBB\ncarol:CCCCCCCCCCCCC\n",
     "bob",
     {"alice:AAAAAAAAAAAAA", "@", "carol:CCCCCCCCCCCCC"},
     true},
    {"only_the_first_of_two", "bob:1\nx:2\nbob:3\n", "bob", {"@", "x:2", "bob:3"}, true},
    {"fields_behind_the_hash_dropped", "bob:old:Bob Smith:extra\n", "bob", {"@"}, true},
    {"appended_when_absent", "alice:1\ncarol:2\n", "bob", {"alice:1", "carol:2", "@"}, false},
    {"empty_file", "", "bob", {"@"}, false},
    {"comments_and_empty_lines_everywhere",
     "#bob:x\n\nbob:1\n\n#c\nz:9\n\n",
     "bob",
     {"#bob:x", "", "@", "", "#c", "z:9", ""},
     true},
    {"comment_is_no_entry_of_its_key", "#bob:x\nbob:y\n", "bob", {"#bob:x", "@"}, true},
    {"key_without_colon", "a:1\nbob\nc:3\n", "bob", {"a:1", "@", "c:3"}, true},
    {"leading_blank_is_part_of_the_key", " bob:x\n", "bob", {" bob:x", "@"}, false},
    {"case_matters", "Bob:x\n", "bob", {"Bob:x", "@"}, false},
    {"prefix_is_not_a_match", "bobby:x\nbo:y\n", "bob", {"bobby:x", "bo:y", "@"}, false},
    {"empty_user_takes_first_colon_line", "a:1\n:old\n:two\n", "", {"a:1", "@", ":two"}, true},
    {"empty_user_is_no_empty_line", "\n:old\n\n", "", {"", "@", ""}, true},
    {"line_ends_normalised",
     "a:1\r\nb:2\x04"
     "c:3\nd:4\r\n",
     "x",
     {"a:1", "b:2", "c:3", "d:4", "@"},
     false},
    {"unended_last_line_replaced", "a:1\nbob:2", "bob", {"a:1", "@"}, true},
    {"unended_last_line_kept", "a:1\nc:2", "bob", {"a:1", "c:2", "@"}, false},
    {"final_1a_dropped", "a:1\n\x1a", "bob", {"a:1", "@"}, false},
    {"cr_inside_a_line_dropped", "a\rb:1\n", "bob", {"ab:1", "@"}, false},
    {"long_lines_carried_whole",
     longline + "\nbob:x\n" + longline,
     "bob",
     {longline, "@", longline},
     true},
    {"long_keys_compared_whole", u255 + "x:1\n" + u255 + ":2\n", u255, {u255 + "x:1", "@"}, true},
    {"nul_bytes_carried",
     std::string("a\0b:1\nbob:2\n", 12),
     "bob",
     {std::string("a\0b:1", 5), "@"},
     true},
    {"every_byte_value_carried", "k:" + plainbytes + "\n", "bob", {"k:" + plainbytes, "@"}, false},
};

class Rewrite : public ::testing::TestWithParam<rewritecase> {};

TEST_P(Rewrite, CarriesEveryLineAndPutsTheEntryInItsPlace)
{
    const rewritecase& c = GetParam();
    scratch s;
    spit(s.path("pw"), c.before);
    // The run starts in the scratch directory because the temp file goes in the current directory;
    // the check of names at the end relies on that to see a leftover.
    result r = pwset({"pw", c.user, pw}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0) << r.out;
    // The message depends on whether a key matched in full: bobby:x is no match for bob, so that
    // case expects "Adding user bob".
    EXPECT_EQ(r.out, (c.replaced ? "Changing password for user " : "Adding user ") + c.user + "\n");
    EXPECT_EQ(r.err, "");
    expect_lines(slurp(s.path("pw")), c.after, c.user, pw);
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << "a file was left behind";
}

// The case names become part of the test names, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Rewrite, ::testing::ValuesIn(rewritecases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Run, RunTwiceKeepsOneEntryAndTheSecondPassword)
{
    scratch s;
    spit(s.path("pw"), "a:1\n");
    ASSERT_EQ(pwset({"pw", "bob", "first"}, {.cwd = s.dir()}).status, 0);
    // The first run appended bob after a:1, so this one has to find that entry and replace it.
    // Appending again would make three lines and fail the count in expect_lines.
    result r = pwset({"pw", "bob", "second"}, {.cwd = s.dir()});
    EXPECT_EQ(r.out, "Changing password for user bob\n");
    expect_lines(slurp(s.path("pw")), {"a:1", "@"}, "bob", "second");
}

TEST(Run, PasswordsOfAnyShape)
{
    std::string every;
    // Starts at 1 because a command-line argument is a C string and cannot carry a NUL.
    for (int c = 1; c < 256; ++c)
        every.push_back(static_cast<char>(c));
    // "-" and "---" are taken as passwords here, whereas "-c" in the same place is refused in the
    // next test. "%s%n" would show up if the password were ever used as a format string. The
    // 100000 bytes stay below Linux's limit of 128 KiB for one argument.
    for (const std::string& p :
         {std::string(""), std::string("12345678"), every, std::string(100000, 'p'),
          std::string("-"), std::string("---"), std::string("%s%n")}) {
        scratch s;
        spit(s.path("pw"), "");
        result r = pwset({"pw", "bob", p}, {.cwd = s.dir()});
        ASSERT_EQ(r.status, 0) << r.out;
        expect_lines(slurp(s.path("pw")), {"@"}, "bob", p);
    }
}

TEST(Run, AnOptionWordAfterTheFileTouchesNothingAndSaysWhere)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"site.pw", "-D", "bob"}, {"site.pw", "bob", "-c"}}) {
        scratch s;
        spit(s.path("site.pw"), "a:1\n");
        result r = pwset(args, {.cwd = s.dir()});
        // Picks the argument that should be complained about: "-D" from the first list, where it
        // stands in the user's place, and "-c" from the second, where it stands in the password's.
        const std::string& word = args[1] == "bob" ? args[2] : args[1];
        EXPECT_EQ(r.status, 16) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, "pwset: '" + word +
                             "' looks like an option: options go before the file (pwset "
                             "[OPTIONS] FILE USER)\npwset: Try 'pwset --help'.\n");
        expect_untouched(s, "site.pw", "a:1\n", word);
    }
    // Such a name is still given through a form that reads it.
    scratch s;
    spit(s.path("site.pw"), "a:1\n");
    // After "--" the words are read as file and user, so -D is the user name. With only two of
    // them the password comes from standard input, which makes "bob" the password here.
    result r = pwset({"--", "site.pw", "-D"}, {.cwd = s.dir(), .input = "bob\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Adding user -D\n");
}

TEST(Run, PasswordAppearsNowhereButAsItsHash)
{
    scratch s;
    const std::string secret = "Tr1cky-Pa55";
    spit(s.path("pw"), "bob:x\n");
    result r = pwset({"pw", "bob", secret}, {.cwd = s.dir()});
    ASSERT_EQ(r.status, 0);
    // Searching for the first five characters, "Tr1ck", also catches a password that was cut short
    // before being written or printed.
    EXPECT_EQ(r.out.find(secret.substr(0, 5)), std::string::npos);
    EXPECT_EQ(r.err.find(secret.substr(0, 5)), std::string::npos);
    EXPECT_EQ(slurp(s.path("pw")).find(secret.substr(0, 5)), std::string::npos);
}

TEST(Run, PathWithSlashesIsUsedAndReportedAsGiven)
{
    scratch s;
    mkdir(s.path("etc").c_str(), 0700);
    // The directory etc exists but missing does not. The doubled slash must come back in the
    // message, which shows that the path is reported without being tidied.
    result r = pwset({s.path("etc") + "//missing/pw.txt", "bob", "x"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Could not open passwd file " + s.path("etc") + "//missing/pw.txt for reading.\n");
    spit(s.path("etc/pw.txt"), "");
    r = pwset({"./etc//pw.txt", "bob", "x"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0);
    expect_lines(slurp(s.path("etc/pw.txt")), {"@"}, "bob", "x");
}

TEST(Run, ThroughSymlinkAndHardLinkTheFileKeepsItsPlaceAndMode)
{
    scratch s;
    spit(s.path("real"), "bob:x\n");
    // A mode unlikely to arise by default, so a file created anew in place of the old one would
    // probably show a different mode as well as a different inode.
    chmod(s.path("real").c_str(), 0604);
    ASSERT_EQ(symlink("real", s.path("pw").c_str()), 0);
    ASSERT_EQ(link(s.path("real").c_str(), s.path("hard").c_str()), 0);
    struct stat before {};
    stat(s.path("real").c_str(), &before);
    ASSERT_EQ(pwset({"pw", "bob", "y"}, {.cwd = s.dir()}).status, 0);
    struct stat after {};
    // lstat looks at pw itself, where stat would follow it to real; a rename over the link would
    // leave a regular file here.
    lstat(s.path("pw").c_str(), &after);
    EXPECT_TRUE(S_ISLNK(after.st_mode));
    stat(s.path("real").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Reading through the hard link proves that the new bytes went into the existing inode: had
    // real been swapped for a new file, hard would still hold bob:x.
    expect_lines(slurp(s.path("hard")), {"@"}, "bob", "y");
}

// Failures that must leave the directory exactly as it was.
struct failcase {
    const char* name;
    std::vector<std::string> args; // "PW" stands for the password file
    int status;
    // The headline with its line end. A classic run prints it on standard output; with
    // options_form it is handed to as_error to build the text wanted on standard error.
    std::string out;
    bool options_form = false; // says it on standard error, prefixed, with its reason
    std::string reason;        // why: after the headline, or the classic run's line after it
};

void PrintTo(const failcase& c, std::ostream* os)
{
    *os << c.name;
}

// Rows that stop after the headline leave options_form false and reason empty, so they expect
// nothing on standard error. The path "." followed by the sentence's full stop gives "..", and the
// empty path leaves two spaces in its message. With no/dir/pw the reason names no, the first
// directory missing on the way. The literal with \x04 is split because the e of eve would be read
// as a hex digit.
const failcase failcases[] = {
    {"no_arguments", {}, 16, "Wrong number of arguments\n", false, "Try 'pwset --help'."},
    {"one_argument", {"PW"}, 16, "Wrong number of arguments\n", false, "Try 'pwset --help'."},
    // Two arguments read the password from standard input, here empty: the
    // form with options that takes no option.
    {"two_arguments", {"PW", "bob"}, 1, "No password given.\n", true},
    {"four_arguments",
     {"PW", "bob", "x", "y"},
     16,
     "Wrong number of arguments\n",
     false,
     "Try 'pwset --help'."},
    {"user_of_256",
     {"PW", std::string(256, 'u'), "x"},
     1,
     "User name is longer than 255 characters.\n"},
    {"user_with_colon",
     {"PW", "bob:KNOWNHASH", "x"},
     1,
     "User name must not contain ':' or a line end.\n"},
    {"user_with_lf", {"PW", "bob\neve", "x"}, 1, "User name must not contain ':' or a line end.\n"},
    {"user_with_cr", {"PW", "bob\r", "x"}, 1, "User name must not contain ':' or a line end.\n"},
    {"user_with_eot",
     {"PW",
      "bob\x04"
      "eve",
      "x"},
     1,
     "User name must not contain ':' or a line end.\n"},
    {"user_begins_with_hash", {"PW", "#admin", "x"}, 1, "User name must not begin with '#'.\n"},
    {"missing_file",
     {"absent", "bob", "x"},
     1,
     "Could not open passwd file absent for reading.\n",
     false,
     "No such file or directory (use -c to create it)"},
    {"missing_file_option_form",
     {"-m", "des", "absent", "bob"},
     1,
     "Could not open passwd file absent for reading.\n",
     true,
     "No such file or directory (use -c to create it)"},
    {"missing_directory",
     {"nodir/pw", "bob", "x"},
     1,
     "Could not open passwd file nodir/pw for reading.\n",
     false,
     "directory nodir does not exist"},
    {"missing_directory_of_an_absolute_path",
     {"/proc/self/nodir/pw", "bob", "x"},
     1,
     "Could not open passwd file /proc/self/nodir/pw for reading.\n",
     false,
     "directory /proc/self/nodir does not exist"},
    {"missing_directory_with_create",
     {"-c", "no/dir/pw", "bob"},
     1,
     "Could not open passwd file no/dir/pw for reading.\n",
     true,
     "directory no does not exist"},
    {"directory",
     {".", "bob", "x"},
     1,
     "Could not read passwd file ..\n",
     false,
     "a directory, not a password file"},
    {"directory_option_form",
     {"--", ".", "bob"},
     1,
     "Could not read passwd file ..\n",
     true,
     "a directory, not a password file"},
    {"device",
     {"/dev/null", "bob", "x"},
     1,
     "Could not read passwd file /dev/null.\n",
     false,
     "a device, not a password file"},
    {"kernel_file",
     {"-D", "/proc/self/status", "bob"},
     1,
     "Could not read passwd file /proc/self/status.\n",
     true,
     "a file of the kernel's (/proc, /sys and the like), not a password file"},
    {"empty_path",
     {"", "bob", "x"},
     1,
     "Could not open passwd file  for reading.\n",
     false,
     "No such file or directory"},
};

class Fails : public ::testing::TestWithParam<failcase> {};

TEST_P(Fails, WithItsMessageAndStatusTouchingNothing)
{
    const failcase& c = GetParam();
    scratch s;
    const std::string before = "bob:OLDOLDOLDOLD\n#x\n";
    // The file is really named PW, so the arguments in the table are passed on unchanged.
    spit(s.path("PW"), before);
    result r = pwset(c.args, {.cwd = s.dir()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.options_form ? "" : c.out);
    std::string err = c.reason.empty() ? "" : "pwset: " + c.reason + "\n";
    // The options form replaces the text built above instead of adding to it. For no_arguments, a
    // classic case, it stays "pwset: Try 'pwset --help'." and a line end.
    if (c.options_form)
        err = c.reason.empty() ? as_error(c.out) : as_error(c.out, c.reason);
    EXPECT_EQ(r.err, err);
    expect_untouched(s, "PW", before);
    // Both streams on one, as at a terminal: the classic run's line first,
    // then its reason.
    r = pwset(c.args, {.cwd = s.dir(), .in_child = [] { dup2(1, 2); }});
    // The order matters here: a headline held in an output buffer until after the reason was
    // written would come out second and fail.
    EXPECT_EQ(r.out, (c.options_form ? "" : c.out) + err);
}

TEST(Run, ATempFileThatCannotBeMadeSaysWhereItGoes)
{
    scratch s;
    spit(s.path("pw"), "a:1\n");
    for (bool classic : {true, false}) {
        // The path is absolute because the run starts in /sys, where a relative name would not
        // reach the scratch file.
        std::vector<std::string> args{s.path("pw"), "bob"};
        // A third argument makes this the classic run, with its headline on standard output.
        // Without it the password is read from the input given below and both parts go to standard
        // error.
        if (classic)
            args.push_back("x");
        result r = pwset(args, {.cwd = "/sys", .input = "x\n"});
        EXPECT_EQ(r.status, 1);
        const std::string why = "the temp file goes in the current directory /sys: Permission "
                                "denied";
        EXPECT_EQ(r.out, classic ? "Could not open temp file.\n" : "");
        EXPECT_EQ(r.err,
                  classic ? "pwset: " + why + "\n" : as_error("Could not open temp file.\n", why));
        EXPECT_EQ(slurp(s.path("pw")), "a:1\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Fails, ::testing::ValuesIn(failcases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Run, ListNotesTheKindsLibcryptKeepsOnlyForOldEntries)
{
    // Hashed here by libcrypt, which still checks them: each noted with why
    // it is weak in itself.
    struct {
        const char* user;
        const char* setting;
        const char* kind;
        const char* note;
    } kinds[] = {
        {"nt", "$3$", "nt", "unsalted MD4: easy to guess offline"},
        {"bsdi", "_J9..CCCC", "bsdicrypt",
         "DES-based, 7 bits of each byte counting: easy to guess offline"},
        {"sun", "$md5,rounds=904$saltsalt$", "sunmd5",
         "an old MD5-based kind: libcrypt keeps it only to check old entries"},
        {"sha1", "$sha1$40000$saltsalt$", "sha1crypt",
         "an old SHA-1-based kind: libcrypt keeps it only to check old entries"},
    };
    std::string file;
    std::string listed;
    for (const auto& k : kinds) {
        const char* hash = crypt("pw", k.setting);
        // A failed crypt may give null or a string beginning with '*', so both are ruled out
        // before the hash is used. A libcrypt without one of these kinds fails the test rather
        // than skipping it.
        ASSERT_TRUE(hash && hash[0] != '*') << k.kind << " is not offered here";
        // The hash is copied at once because crypt returns static storage that its next call
        // overwrites.
        file += std::string(k.user) + ":" + hash + "\n";
        // One row per entry in file order, separated by tabs, with the third column empty: user,
        // kind, nothing, note.
        listed += std::string(k.user) + "\t" + k.kind + "\t\t" + k.note + "\n";
    }
    scratch s;
    spit(s.path("pw"), file);
    result r = pwset({"-l", "pw"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listed);
    EXPECT_EQ(r.err, "");
}

TEST(Run, UserNameOfEveryOtherByteValueIsAccepted)
{
    std::string user;
    // NUL cannot be passed in an argument, and the four values left out are refused in user names,
    // so the name has 255 - 4 = 251 bytes. It begins with byte 1, and '#' occurs only further in,
    // where it is allowed.
    for (int c = 1; c < 256; ++c)
        if (c != ':' && c != '\r' && c != '\n' && c != 4)
            user.push_back(static_cast<char>(c));
    ASSERT_LE(user.size(), 255u);
    scratch s;
    // The name is already in the file, so the run must also recognise it as a key; the message for
    // a changed password confirms that.
    spit(s.path("pw"), "a:1\n" + user + ":old\n");
    result r = pwset({"pw", user, "x"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Changing password for user " + user + "\n");
    expect_lines(slurp(s.path("pw")), {"a:1", "@"}, user, "x");
}

TEST(Run, UserOf255IsAccepted)
{
    scratch s;
    spit(s.path("pw"), "");
    ASSERT_EQ(pwset({"pw", u255, "x"}, {.cwd = s.dir()}).status, 0);
    // The entry is 255 + 1 + 13 = 269 bytes long, so a name cut short anywhere would fail the
    // length check.
    expect_lines(slurp(s.path("pw")), {"@"}, u255, "x");
}

TEST(Run, NoTempFileWhereTheDirectoryRefusesIt)
{
    // Not even root may create files in /proc.
    scratch s;
    spit(s.path("pw"), "bob:x\n");
    result r = pwset({s.path("pw"), "bob", "y"}, {.cwd = "/proc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not open temp file.\n");
    EXPECT_EQ(slurp(s.path("pw")), "bob:x\n");
}

// Runs the child as a user that may write the scratch directory but not a
// file of ours (root ignores file modes, so it drops to nobody).
std::function<void()> unprivileged()
{
    return [] {
        // The group has to go first: once setuid has given up root, setgid would no longer be
        // permitted. If either fails, the child leaves with 122, which cannot pass for the status
        // 1 the test expects. A run that is not root changes nothing.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(122);
    };
}

TEST(Run, PasswordFileThatCannotBeWrittenIsUntouched)
{
    scratch s;
    // Lets the unprivileged child create its temp file here, so that the run gets as far as
    // opening the password file for writing.
    chmod(s.dir().c_str(), 0777);
    spit(s.path("pw"), "bob:x\n");
    // Readable by everyone and writable by nobody, the owner included, so the test also works when
    // it is not started by root.
    chmod(s.path("pw").c_str(), 0444);
    result r = pwset({"pw", "bob", "y"}, {.cwd = s.dir(), .in_child = unprivileged()});
    EXPECT_EQ(r.status, 1);
    // The line about the user comes out before the password file is opened for writing, so it is
    // expected even though the update then fails.
    EXPECT_EQ(r.out,
              "Changing password for user bob\nCould not open passwd file pw for writing.\n");
    expect_untouched(s, "pw", "bob:x\n");
}

TEST(Run, TempFileThatCannotBeWrittenWholeIsNeverCopied)
{
    // A file-size limit stops the temp file short of the new content.
    scratch s;
    std::string before;
    // Each line has 19 bytes besides its number, and the numbers add 1390 digits, so the file has
    // 500 * 19 + 1390 = 10890 bytes, well past the limit of 4096 set below.
    for (int i = 0; i < 500; ++i)
        before += "user" + std::to_string(i) + ":HASHHASHHASHH\n";
    spit(s.path("pw"), before);
    result r = pwset({"pw", "bob", "y"}, {.cwd = s.dir(), .in_child = [] {
                                              rlimit l{4096, 4096};
                                              // Writing past this limit raises SIGXFSZ, which by
                                              // default kills the process. The status and message
                                              // expected below require the run to survive that and
                                              // notice the failed write.
                                              setrlimit(RLIMIT_FSIZE, &l);
                                          }});
    EXPECT_EQ(r.status, 1);
    // No "Adding user bob" comes first: the temp file has to be complete before that line is
    // printed.
    EXPECT_EQ(r.out, "Could not write temp file.\n");
    expect_untouched(s, "pw", before);
}

TEST(Run, TempFileIsOwnerOnlyAndAnInterruptRemovesIt)
{
    // The password file's lock held elsewhere keeps the run waiting with the
    // temp file made and the update lock held: look at it there, then
    // interrupt.
    scratch s;
    spit(s.path("pw"), "bob:x\n");
    // Taken before the child starts, as otherwise the run could finish before anyone looked, and
    // kept until the test ends.
    filelock busy(s.path("pw"));
    ASSERT_TRUE(busy.held());
    // With the umask cleared, the 0600 checked below can only come from the mode the program
    // itself asks for.
    pid_t pid =
        spawn({pwset_path(), "pw", "bob", "x"}, {.cwd = s.dir(), .in_child = [] { umask(0); }});
    std::string temp = await_other(s);
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(std::regex_match(temp, std::regex("[0-9]{8}\\.tmp"))) << temp;
    struct stat st {};
    ASSERT_EQ(stat(s.path(temp).c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so none of those may be
    // set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    kill(pid, SIGINT);
    // Waiting for the child to end comes before listing the directory, so its cleanup is over by
    // then.
    EXPECT_EQ(reap(pid), 1);
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
    EXPECT_EQ(slurp(s.path("pw")), "bob:x\n");
}

} // namespace
