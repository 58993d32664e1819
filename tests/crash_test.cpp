// A run killed part-way through its copy back, as by a crash or a power
// loss (the preloaded probe sends SIGKILL at a chosen call): the next run of
// any form finds the record on the password file and completes the update
// before its own work, or, where the new content is gone, refuses to build
// on a file that may be torn.
#include "harness.h"
#include "platform/checksum.h"
#include "platform/fileid.h"
#include "platform/tempfile.h"

#include <algorithm>
#include <crypt.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <regex>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string lost_message =
    "An interrupted update of pw cannot be completed: its new content is lost, and the file may "
    "be damaged. Restore it from a backup, then run: pwset --restored pw\n";

// The copy back goes 64 KiB at a time, so that a kill after its first piece
// leaves the file torn.
std::vector<std::string> killed_at(const std::string& point)
{
    return {"LD_PRELOAD=" PROBE_SHIM, "PROBE_NO_CFR=1", "PROBE_KILL=" + point};
}

bool has_record(const std::string& path)
{
    char buf[512];
    return getxattr(path.c_str(), "user.pwset.pending", buf, sizeof buf) >= 0;
}

// Checks bytes, entry by entry: the lines of `want` as they are, but an
// entry "user:=pw" stands for user's entry with a hash of pw.
void expect_lines(const std::string& bytes, const std::vector<std::string>& want,
                  const std::string& what)
{
    std::vector<std::string> got = crlf_lines(bytes);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        std::size_t mark = want[i].find(":=");
        if (mark == std::string::npos) {
            ASSERT_EQ(got[i], want[i]) << what << ", line " << i;
            continue;
        }
        std::string head = want[i].substr(0, mark + 1);
        ASSERT_EQ(got[i].substr(0, head.size()), head) << what << ", line " << i;
        ASSERT_TRUE(verifies(want[i].substr(mark + 2), got[i].substr(head.size())))
            << what << ", line " << i << ": " << got[i];
    }
}

struct form {
    std::string name;
    std::vector<std::string> args;
    std::string input;
};

struct crash_point {
    std::string at;
    bool recorded; // the record is still on the file: the next run completes it
};

TEST(Crash, EveryCrashPointOfTheCopyBackIsCompletedByTheNextRun)
{
    NEEDS_PRELOAD();
    const int entries = 20000; // about 480 KB: several pieces of the copy back
    const crash_point points[] = {
        {"after:write:pw:1", true}, // the first piece overwritten
        {"before:cut:pw", true},    // every piece
        {"after:cut:pw", true},
        {"after:fsync:pw:2", true}, // the flush after the cut (the first is the record's)
        {"before:removexattr:pw", true},
        {"after:removexattr:pw", false},
    };
    const form forms[] = {
        {"set", {"pw", "bob", "pw1"}, ""},
        {"batch", {"-b", "pw"}, "bob:pw1\nnew1:pwn\n"},
        {"delete", {"-D", "pw", "bob"}, ""},
    };
    for (bool crlf : {false, true}) {
        rewrite_fixture f = middle_entry(entries, "pw1");
        if (crlf)
            f.before = std::regex_replace(f.before, std::regex("\n"), "\r\n");
        std::vector<std::string> before_bob;
        std::vector<std::string> after_bob;
        for (int i = 0; i < entries; ++i)
            (i < entries / 2 ? before_bob : after_bob)
                .push_back("user" + std::to_string(i) + ":HASHHASHHASHH");
        for (const auto& fm : forms) {
            for (const auto& p : points) {
                std::string what = fm.name + (crlf ? " (CR LF) " : " (LF) ") + p.at;
                scratch s;
                spit(s.path("pw"), f.before);
                result killed =
                    pwset(fm.args, {.cwd = s.dir(), .input = fm.input, .env = killed_at(p.at)});
                ASSERT_EQ(killed.status, 128 + SIGKILL) << what << ": " << killed.out;
                EXPECT_EQ(has_record(s.path("pw")), p.recorded) << what;
                // Whether the file is already the new content (the temp
                // file's) or still torn; only a torn one has work left.
                std::string name = await_other(s);
                ASSERT_FALSE(name.empty()) << what;
                std::string temp = s.path(name);
                bool torn = slurp(s.path("pw")) != slurp(temp);
                if (p.at == "after:write:pw:1") {
                    EXPECT_TRUE(torn) << what << ": the first piece alone made the new file";
                }

                result next = pwset({"pw", "carol", "pw2"}, {.cwd = s.dir()});
                EXPECT_EQ(next.status, 0) << what << ": " << next.out;
                EXPECT_EQ(next.out, std::string(p.recorded && torn
                                                    ? "Completed an interrupted update of pw.\n"
                                                    : "") +
                                        "Adding user carol\n")
                    << what;
                std::vector<std::string> want = before_bob;
                if (fm.name != "delete")
                    want.push_back("bob:=pw1");
                want.insert(want.end(), after_bob.begin(), after_bob.end());
                if (fm.name == "batch")
                    want.push_back("new1:=pwn");
                want.push_back("carol:=pw2");
                expect_lines(slurp(s.path("pw")), want, what);
                EXPECT_FALSE(has_record(s.path("pw"))) << what;
                // Past the record's removal nothing names the temp file any
                // more: it is the stale copy of a complete update, which the
                // next run from its directory removes.
                EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << what;
            }
        }
    }
}

TEST(Crash, AnUpdateWhoseTempFileIsGoneIsRefusedUntilTheFileIsRestored)
{
    // The temp file did not survive (the current directory was a tmpfs), or
    // is not the whole new content: the file may be torn, and no run may
    // build on it or report from it.
    NEEDS_PRELOAD();
    rewrite_fixture f = middle_entry(20000, "pw1");
    for (const char* temp_fate : {"removed", "cut short"}) {
        scratch s;
        spit(s.path("pw"), f.before);
        result killed =
            pwset({"pw", "bob", "pw1"}, {.cwd = s.dir(), .env = killed_at("after:write:pw:1")});
        ASSERT_EQ(killed.status, 128 + SIGKILL);
        std::string name = await_other(s);
        ASSERT_FALSE(name.empty());
        std::string temp = s.path(name);
        if (std::string(temp_fate) == "removed")
            ASSERT_EQ(unlink(temp.c_str()), 0);
        else
            ASSERT_EQ(truncate(temp.c_str(), 4096), 0);
        std::string torn = slurp(s.path("pw"));
        ASSERT_NE(torn, f.before) << "not torn";

        for (const std::vector<std::string>& args : {std::vector<std::string>{"pw", "carol", "pw2"},
                                                     {"-D", "pw", "user1"},
                                                     {"-v", "pw", "user1"}}) {
            result r = pwset(args, {.cwd = s.dir(), .input = "x\n"});
            bool classic_run = args[0] == "pw";
            EXPECT_EQ(r.status, 1) << temp_fate << " " << args[0];
            EXPECT_EQ(r.out, classic_run ? lost_message : "") << temp_fate << " " << args[0];
            EXPECT_EQ(r.err, classic_run ? "" : as_error(lost_message))
                << temp_fate << " " << args[0];
            EXPECT_EQ(slurp(s.path("pw")), torn) << temp_fate << " " << args[0];
            EXPECT_TRUE(has_record(s.path("pw")));
        }
        // Restored from a backup, and said so.
        spit(s.path("pw"), f.before);
        result r = pwset({"--restored", "pw"}, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "Cleared the record of an interrupted update of pw.\n");
        EXPECT_FALSE(has_record(s.path("pw")));
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << "the partial temp file stayed";
        r = pwset({"pw", "bob", "pw3"}, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Changing password for user bob\n");
        r = pwset({"--restored", "pw"}, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "No interrupted update is recorded on pw.\n");
    }
}

TEST(Crash, VerifyCompletesAnInterruptedUpdateBeforeItsVerdict)
{
    NEEDS_PRELOAD();
    rewrite_fixture f = middle_entry(20000, "pw1");
    scratch s;
    spit(s.path("pw"), f.before);
    result killed =
        pwset({"pw", "bob", "pw1"}, {.cwd = s.dir(), .env = killed_at("after:write:pw:1")});
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    result r = pwset({"-v", "pw", "bob"}, {.cwd = s.dir(), .input = "pw1\n"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Completed an interrupted update of pw.\nPassword for user bob correct.\n");
    EXPECT_TRUE(is_new(slurp(s.path("pw")), f));
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
}

TEST(Crash, ARecordThatCannotBeReadIsNeverIgnored)
{
    for (const std::string& garbage :
         {std::string("junk"), std::string("pwset-pending-1 1 2 3 nothex /tmp/x"),
          std::string("pwset-pending-1 1 2 ") + std::string(40, '9') + " " + std::string(32, 'a') +
              " /tmp/x"}) {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        if (setxattr(s.path("pw").c_str(), "user.pwset.pending", garbage.data(), garbage.size(),
                     0) != 0)
            GTEST_SKIP() << "no user extended attributes here";
        result r = pwset({"pw", "bob", "x"}, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 1) << garbage;
        EXPECT_EQ(r.out, lost_message) << garbage;
        expect_untouched(s, "pw", "a:1\n", garbage);
    }
}

// A record as a run writes it, naming the file at path as its temp file.
std::string record_naming(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    int fd = open(path.c_str(), O_RDONLY);
    std::string sum = platform::filesum(fd, st.st_size);
    close(fd);
    return "pwset-pending-1 " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " + sum + " " + path;
}

TEST(Crash, ARecordForgedByTheFilesOwnerNeverMakesARunReadOrRemoveAnotherFile)
{
    // Whoever may write the password file may write its record: one that
    // names a file of someone else's, right to its inode and checksum, must
    // neither be copied in nor removed as a temp file.
    struct {
        const char* name;
        mode_t mode;
        bool second_link;
        bool file_complete; // the record's content is the password file's own
    } cases[] = {
        {"victim", 0600, false, false},       // not a temp file's name
        {"00000042.tmp", 0644, false, false}, // readable by others: not one a run made
        {"00000043.tmp", 0600, true, false},  // a second name of it elsewhere
        {"00000044.tmp", 0644, false, true},  // the update had finished: nothing to remove
    };
    for (const auto& c : cases) {
        scratch s;
        std::string victim = s.path(c.name);
        spit(victim, "root:$6$SECRET\n");
        chmod(victim.c_str(), c.mode);
        if (c.second_link) {
            ASSERT_EQ(link(victim.c_str(), s.path("elsewhere").c_str()), 0);
        }
        spit(s.path("pw"), c.file_complete ? "root:$6$SECRET\n" : "a:1\n");
        std::string forged = record_naming(victim);
        if (setxattr(s.path("pw").c_str(), "user.pwset.pending", forged.data(), forged.size(), 0) !=
            0)
            GTEST_SKIP() << "no user extended attributes here";
        result r = pwset({"pw", "bob", "x"}, {.cwd = s.dir()});
        EXPECT_EQ(slurp(victim), "root:$6$SECRET\n") << c.name;
        if (c.file_complete) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.out;
            EXPECT_EQ(r.out, "Adding user bob\n") << c.name;
        } else {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.out, lost_message) << c.name;
            EXPECT_EQ(slurp(s.path("pw")), "a:1\n") << c.name << ": the victim copied in";
        }
    }
}

TEST(Crash, WithoutExtendedAttributesARunGoesOnAsBefore)
{
    NEEDS_PRELOAD();
    rewrite_fixture f = middle_entry(100, "pw1");
    scratch s;
    spit(s.path("pw"), f.before);
    result r = pwset({"pw", "bob", "pw1"},
                     {.cwd = s.dir(), .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_NO_XATTR=1"}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Changing password for user bob\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_new(slurp(s.path("pw")), f));
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
}

TEST(Crash, AProofThatCannotBeSetFailsTheRunBeforeTheFileIsTouched)
{
    // No later run could complete from a temp file without its proof: one
    // that fails to be set (not one the file system keeps none of) fails
    // the run before the record and the copy back.
    NEEDS_PRELOAD();
    struct {
        int err;
        bool fails;
    } cases[] = {{EIO, true}, {ENOSPC, true}, {ENOTSUP, false}, {EPERM, false}};
    rewrite_fixture f = middle_entry(100, "pw1");
    for (const auto& c : cases) {
        scratch s;
        spit(s.path("pw"), f.before);
        result r = pwset(
            {"pw", "bob", "pw1"},
            {.cwd = s.dir(),
             .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_PROOF_ERRNO=" + std::to_string(c.err)}});
        if (c.fails) {
            EXPECT_EQ(r.status, 1) << c.err;
            EXPECT_EQ(r.out, "Could not write temp file.\n") << c.err;
            expect_untouched(s, "pw", f.before, std::to_string(c.err));
            EXPECT_FALSE(has_record(s.path("pw"))) << c.err;
        } else {
            EXPECT_EQ(r.status, 0) << c.err << ": " << r.out;
            EXPECT_EQ(r.out, "Changing password for user bob\n") << c.err;
            EXPECT_TRUE(is_new(slurp(s.path("pw")), f)) << c.err;
            EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << c.err;
        }
    }
}

} // namespace

// Recovery as a hostile site user would meet it: two sites' password files
// under one root run's current directory. As root the sites are uids 1234
// and 1235, each owning its directory and its file (0644, as servers read
// them); as an ordinary user both are the caller's.
namespace {

constexpr uid_t site_a = 1234;
constexpr uid_t site_b = 1235;
const bool as_root = geteuid() == 0;

std::string lost_message_for(const std::string& path)
{
    return "An interrupted update of " + path +
           " cannot be completed: its new content is lost, and the file may be damaged. Restore "
           "it from a backup, then run: pwset --restored " +
           path + "\n";
}

// dir/site.pw with content, the site's own where the test is root.
std::string make_site(const scratch& s, const std::string& dir, uid_t uid,
                      const std::string& content, mode_t mode = 0644)
{
    std::string d = s.path(dir);
    EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
    std::string pw = d + "/site.pw";
    spit(pw, content);
    EXPECT_EQ(chmod(pw.c_str(), mode), 0);
    if (as_root) {
        EXPECT_EQ(chown(d.c_str(), uid, uid), 0);
        EXPECT_EQ(chown(pw.c_str(), uid, uid), 0);
    }
    return dir + "/site.pw";
}

// Runs f as uid (where the test is root; as itself otherwise) in a child,
// as that user would from its shell; true if it returned true.
bool as_user(uid_t uid, const std::function<bool()>& f)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (as_root && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(2);
        _exit(f() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string record_of(const std::string& path)
{
    char buf[8192];
    ssize_t n = getxattr(path.c_str(), "user.pwset.pending", buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

bool put_record(const std::string& path, const std::string& value)
{
    return setxattr(path.c_str(), "user.pwset.pending", value.data(), value.size(), 0) == 0;
}

// The temp files (NNNNNNNN.tmp) in s's top directory.
std::vector<std::string> temps(const scratch& s)
{
    std::vector<std::string> t;
    for (const auto& n : s.names())
        if (platform::tempfile::is_name(n))
            t.push_back(n);
    return t;
}

// Site B's root run killed while it overwrites B's file: B's file torn,
// its record on it, its complete temp file in root's current directory.
struct interrupted_b {
    scratch s;
    rewrite_fixture f = middle_entry(20000, "pwb");
    std::string a_file;
    std::string b_file;
    std::string temp; // its name in s
};

void interrupt_b(interrupted_b& x, mode_t b_mode)
{
    ASSERT_EQ(chmod(x.s.dir().c_str(), 0755), 0); // the sites reach their files through it
    x.a_file = make_site(x.s, "a", site_a, "alice:abJnggxhB/yWI\n");
    x.b_file = make_site(x.s, "b", site_b, x.f.before, b_mode);
    result killed = pwset({x.b_file, "bob", "pwb"},
                          {.cwd = x.s.dir(), .env = killed_at("after:write:site.pw:1")});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
    ASSERT_EQ(temps(x.s).size(), 1u);
    x.temp = temps(x.s)[0];
    ASSERT_FALSE(record_of(x.s.path(x.b_file)).empty());
}

// B's own next run completes B's update: its temp was kept for it.
void expect_b_completes(interrupted_b& x, const std::string& what)
{
    result r = pwset({x.b_file, "carol", "pwc"}, {.cwd = x.s.dir()});
    EXPECT_EQ(r.status, 0) << what << ": " << r.out;
    EXPECT_EQ(r.out, "Completed an interrupted update of " + x.b_file + ".\nAdding user carol\n")
        << what;
    std::string b = slurp(x.s.path(x.b_file));
    EXPECT_TRUE(is_new(b.substr(0, b.rfind("carol:")), x.f)) << what;
    EXPECT_TRUE(temps(x.s).empty()) << what;
}

TEST(Recovery, ARecordCopiedFromAnotherSitesFileMakesRootCopyInNothing)
{
    // Site A reads B's record (B's file is 0644) and writes it, byte for
    // byte, on its own file. Root's routine runs on A's file must neither
    // copy B's new content (B's hashes) in nor remove B's only copy of it.
    NEEDS_PRELOAD();
    interrupted_b x;
    interrupt_b(x, 0644);
    std::string a_before = slurp(x.s.path(x.a_file));
    std::string a = x.s.path(x.a_file);
    std::string b = x.s.path(x.b_file);
    ASSERT_TRUE(as_user(site_a, [&] { return put_record(a, record_of(b)); }))
        << "site A could not copy the record";
    const std::string lost = lost_message_for(x.a_file);
    struct {
        const char* name;
        std::vector<std::string> args;
    } forms[] = {
        {"set", {x.a_file, "alice", "x"}},
        {"verify", {"-v", x.a_file, "alice"}},
        {"delete", {"-D", x.a_file, "alice"}},
        {"batch", {"-b", x.a_file}},
    };
    for (const auto& fm : forms) {
        result r = pwset(fm.args, {.cwd = x.s.dir(), .input = "alice:x\n"});
        EXPECT_EQ(r.status, 1) << fm.name << ": " << r.out << r.err;
        bool classic = fm.args[0] == x.a_file;
        EXPECT_EQ(r.out, classic ? lost : "") << fm.name;
        EXPECT_EQ(r.err, classic ? "" : as_error(lost)) << fm.name;
        EXPECT_EQ(slurp(a), a_before) << fm.name << ": B's content copied into A's file";
        EXPECT_EQ(temps(x.s), std::vector<std::string>{x.temp}) << fm.name << ": B's temp removed";
    }
    // The administrator clears A's record as A asks: B's temp stays B's.
    result r = pwset({"--restored", x.a_file}, {.cwd = x.s.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(temps(x.s), std::vector<std::string>{x.temp}) << "--restored removed B's temp";
    expect_b_completes(x, "after A's runs");
}

TEST(Recovery, ARecordForgedAsFinishedRemovesNoOtherSitesTemp)
{
    // B's file is 0600, but root's current directory can be listed: A
    // writes on its own file a record naming B's temp, with the size and
    // checksum of A's own content, as if the update had finished.
    NEEDS_PRELOAD();
    interrupted_b x;
    interrupt_b(x, 0600);
    std::string a = x.s.path(x.a_file);
    struct stat ts {};
    ASSERT_EQ(stat(x.s.path(x.temp).c_str(), &ts), 0);
    int fd = open(a.c_str(), O_RDONLY);
    std::string own =
        std::to_string(slurp(a).size()) + " " + platform::filesum(fd, slurp(a).size());
    close(fd);
    std::string forged = "pwset-pending-2 " + std::to_string(ts.st_ino) + " " + own + " " + own +
                         " " + x.s.path(x.temp);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v", x.a_file, "alice"}, {"--restored", x.a_file}}) {
        ASSERT_TRUE(as_user(site_a, [&] { return put_record(a, forged); }));
        result r = pwset(args, {.cwd = x.s.dir(), .input = "x\n"});
        EXPECT_EQ(r.status, args[0] == "-v" ? 3 : 0) << args[0] << ": " << r.err;
        EXPECT_EQ(temps(x.s), std::vector<std::string>{x.temp}) << args[0] << ": B's temp removed";
        EXPECT_TRUE(record_of(a).empty()) << args[0] << ": a finished record stays";
    }
    expect_b_completes(x, "after the forged records");
}

} // namespace

namespace {

TEST(Recovery, ATempFileOfHolesForgedByTheFilesOwnerIsNeverCopiedIn)
{
    // Site A forges, for its own file, a temp file that is one hole, its
    // proof and a record naming it: copied in, it would have root write its
    // whole size into A's file, which A's quota never paid for.
    scratch s;
    ASSERT_EQ(chmod(s.dir().c_str(), 0755), 0);
    const std::string before = "alice:abJnggxhB/yWI\n";
    std::string file = make_site(s, "a", site_a, before);
    std::string a = s.path(file);
    std::string temp = s.path("a/00000042.tmp");
    constexpr off_t size = off_t{16} << 20;
    ASSERT_TRUE(as_user(site_a, [&] {
        int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        int pf = open(a.c_str(), O_RDONLY);
        struct stat st {};
        if (fd < 0 || pf < 0 || ftruncate(fd, size) != 0 || fstat(fd, &st) != 0)
            return false;
        std::string now = std::to_string(size) + " " + platform::filesum(fd, size);
        std::string proof = "pwset-for-1 - - " + now + " " + platform::fileid(pf);
        std::string record =
            "pwset-pending-2 " + std::to_string(st.st_ino) + " - - " + now + " " + temp;
        bool ok = fsetxattr(fd, "user.pwset.for", proof.data(), proof.size(), 0) == 0 &&
                  put_record(a, record);
        close(fd);
        close(pf);
        return ok;
    })) << "site A could not forge its temp file";
    result r = pwset({file, "alice", "x"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, lost_message_for(file));
    EXPECT_EQ(slurp(a), before) << "the holes copied in";
    struct stat st {};
    ASSERT_EQ(stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
}

TEST(Recovery, AnInterruptedRunOfTheFilesOwnerIsCompletedByRootButNotAStrangersTemp)
{
    // The site's own run, in its own directory, was killed: its temp file
    // is the site's, as is the password file, which the site could write
    // anyway. A temp of a third user proves nothing of the site's file.
    NEEDS_PRELOAD();
    if (!as_root)
        GTEST_SKIP() << "needs root, to run as the site and as root";
    for (uid_t temp_owner : {site_a, uid_t{1236}}) {
        std::string what = "temp owned by uid " + std::to_string(temp_owner);
        scratch s;
        ASSERT_EQ(chmod(s.dir().c_str(), 0755), 0);
        rewrite_fixture f = middle_entry(20000, "pw1");
        std::string file = make_site(s, "a", site_a, f.before);
        std::string dir = s.path("a");
        result killed =
            pwset({"site.pw", "bob", "pw1"},
                  {.cwd = dir, .env = killed_at("after:write:site.pw:1"), .in_child = [] {
                       if (setgid(site_a) != 0 || setuid(site_a) != 0)
                           _exit(99);
                   }});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
        std::string temp;
        for (const auto& n : std::filesystem::directory_iterator(dir))
            if (platform::tempfile::is_name(n.path().filename().string()))
                temp = n.path();
        ASSERT_FALSE(temp.empty());
        struct stat st {};
        ASSERT_EQ(stat(temp.c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, site_a);
        ASSERT_EQ(chown(temp.c_str(), temp_owner, temp_owner), 0);
        std::string torn = slurp(s.path(file));

        result r = pwset({"site.pw", "carol", "pw2"}, {.cwd = dir});
        if (temp_owner == site_a) {
            EXPECT_EQ(r.status, 0) << what << ": " << r.out;
            EXPECT_EQ(r.out, "Completed an interrupted update of site.pw.\nAdding user carol\n")
                << what;
            std::string now = slurp(s.path(file));
            EXPECT_TRUE(is_new(now.substr(0, now.rfind("carol:")), f)) << what;
            EXPECT_FALSE(std::filesystem::exists(temp)) << what;
        } else {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.out, lost_message_for("site.pw")) << what;
            EXPECT_TRUE(slurp(s.path(file)) == torn) << what;
            EXPECT_TRUE(std::filesystem::exists(temp)) << what << ": a stranger's file removed";
        }
    }
}

TEST(Recovery, AStaleTempFileOfTheFilesOwnerGoesWithRootsRunAndWithItsOwn)
{
    // The site's own run in its own directory was killed before its record:
    // its temp file is the site's, and so is the file, which holds the old
    // content still. Root's run there removes it, as the site's own does.
    NEEDS_PRELOAD();
    auto as_site = [] {
        if (as_root && (setgid(site_a) != 0 || setuid(site_a) != 0))
            _exit(99);
    };
    for (bool by_root : {true, false}) {
        const char* who = by_root ? "root" : "the site";
        scratch s;
        ASSERT_EQ(chmod(s.dir().c_str(), 0755), 0);
        std::string file = make_site(s, "a", site_a, "alice:abJnggxhB/yWI\r\n");
        std::string dir = s.path("a");
        result killed =
            pwset({"site.pw", "bob", "pw1"},
                  {.cwd = dir, .env = killed_at("before:setxattr:site.pw"), .in_child = as_site});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << who << ": " << killed.out;
        std::string temp;
        for (const auto& n : std::filesystem::directory_iterator(dir))
            if (platform::tempfile::is_name(n.path().filename().string()))
                temp = n.path().filename();
        ASSERT_FALSE(temp.empty()) << who;
        struct stat st {};
        ASSERT_EQ(stat((dir + "/" + temp).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, as_root ? site_a : geteuid()) << who;

        options o{.cwd = dir, .input = "pw2\n"};
        if (!by_root)
            o.in_child = as_site;
        result r = pwset({"site.pw", "carol"}, o);
        EXPECT_EQ(r.status, 0) << who << ": " << r.err;
        EXPECT_EQ(r.err, "pwset: removed " + temp +
                             ", a temp file an interrupted update of site.pw left\n")
            << who;
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + temp)) << who;
    }
}

TEST(Recovery, AnUpdateThatNeverReachedTheFileIsNotCalledDamaged)
{
    // Killed once the record was on disk, before any byte of the copy; the
    // temp file then died with the power (a tmpfs current directory). The
    // file is exactly its old content: it is not damaged, and runs go on.
    NEEDS_PRELOAD();
    rewrite_fixture f = middle_entry(2000, "pw1");
    const std::string never =
        "pwset: an interrupted update of pw never began; nothing was changed\n";
    for (bool verify : {false, true}) {
        scratch s;
        spit(s.path("pw"), f.before);
        result killed =
            pwset({"pw", "bob", "pw1"}, {.cwd = s.dir(), .env = killed_at("before:write:pw:1")});
        ASSERT_EQ(killed.status, 128 + SIGKILL);
        ASSERT_TRUE(has_record(s.path("pw")));
        ASSERT_TRUE(slurp(s.path("pw")) == f.before);
        for (const auto& t : temps(s))
            ASSERT_EQ(unlink(s.path(t).c_str()), 0);
        if (verify) {
            result r = pwset({"-v", "pw", "user1"}, {.cwd = s.dir(), .input = "x\n"});
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_EQ(r.out, "Password verification failed.\n");
            EXPECT_EQ(r.err, never);
            EXPECT_TRUE(slurp(s.path("pw")) == f.before);
        } else {
            result r = pwset({"pw", "carol", "pw2"}, {.cwd = s.dir()});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, "Adding user carol\n");
            EXPECT_EQ(r.err, never);
            std::string now = slurp(s.path("pw"));
            EXPECT_TRUE(now.substr(0, now.rfind("carol:")) ==
                        std::regex_replace(f.before, std::regex("\n"), "\r\n"));
        }
        EXPECT_FALSE(has_record(s.path("pw"))) << verify;
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
    }
}

TEST(Recovery, AProvenTempFileShortOfItsContentGoesWhenTheFileIsHealedWithoutIt)
{
    // A power loss left the temp file short; the next run, from another
    // directory, finds the file never changed, or cuts it back, or complete
    // already: the temp file, made for this file and of no more use, goes
    // wherever it is.
    NEEDS_PRELOAD();
    const std::string never =
        "pwset: an interrupted update of pw never began; nothing was changed\n";
    struct {
        const char* name;
        std::vector<std::string> killed;
        const char* point;
        bool grown;
        std::string out; // before the run's own line
        std::string err;
    } cases[] = {
        {"never began", {"../pw", "dave", "pw1"}, "before:write:pw:1", false, "", never},
        {"never began, cut back", {"../pw", "dave", "pw1"}, "before:write:pw:1", true, "", never},
        {"completed by a cut",
         {"-D", "../pw", "user1"},
         "before:cut:pw",
         false,
         "Completed an interrupted update of pw.\n",
         ""},
        // The file complete, only the record and the temp file left.
        {"finished", {"-D", "../pw", "user1"}, "after:cut:pw", false, "", ""},
    };
    for (const auto& c : cases) {
        scratch s;
        std::string run = s.path("run");
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        spit(s.path("pw"),
             std::regex_replace(middle_entry(4000, "x").before, std::regex("\n"), "\r\n"));
        result killed = pwset(c.killed, {.cwd = run, .env = killed_at(c.point)});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << c.name;
        std::vector<std::string> left;
        for (const auto& n : std::filesystem::directory_iterator(run))
            left.push_back(n.path().filename());
        ASSERT_EQ(left.size(), 1u) << c.name;
        std::string temp = run + "/" + left[0];
        if (c.grown) {
            ASSERT_GT(slurp(temp).size(), slurp(s.path("pw")).size()) << c.name;
            std::string zeros(slurp(temp).size() - slurp(s.path("pw")).size(), '\0');
            spit(s.path("pw"), slurp(s.path("pw")) + zeros);
        }
        ASSERT_EQ(truncate(temp.c_str(), 100), 0);

        result r = pwset({"pw", "carol", "pw2"}, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.out;
        EXPECT_EQ(r.out, c.out + "Adding user carol\n") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_FALSE(std::filesystem::exists(temp)) << c.name << ": the short temp file stayed";
    }
}

TEST(Recovery, ARecordedPathIsShownWithItsControlBytesEscaped)
{
    // The site's update, run from a directory whose name would set root's
    // terminal's title, is killed in its copy back; -l completes it, but
    // the directory no longer lets the temp file go, or the copy in fails
    // (a limit on file sizes): the message that names the temp file shows
    // the name's control bytes escaped.
    NEEDS_PRELOAD();
    for (bool copy_fails : {false, true}) {
        scratch s;
        ASSERT_EQ(chmod(s.dir().c_str(), 0755), 0);
        const std::string dir = s.path("w\x1b]0;owned\x07");
        const uid_t user = as_root ? site_a : geteuid();
        rewrite_fixture f = middle_entry(20000, "pw1");
        spit(s.path("pw"), f.before);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), user, user), 0);
        ASSERT_EQ(chown(s.path("pw").c_str(), user, user), 0);
        auto as_site = [user] {
            if (as_root && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
                _exit(99);
        };
        result killed =
            pwset({"../pw", "bob", "pw1"},
                  {.cwd = dir, .env = killed_at("after:write:pw:1"), .in_child = as_site});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
        std::vector<std::string> left;
        for (const auto& n : std::filesystem::directory_iterator(dir))
            left.push_back(n.path().filename());
        ASSERT_EQ(left.size(), 1u);
        const std::string temp = s.dir() + "/w\\x1B]0;owned\\x07/" + left[0];
        if (!copy_fails) {
            ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
        }
        result r = pwset({"-l", "../pw"}, {.cwd = dir, .in_child = [&] {
                                               as_site();
                                               rlimit l{1, 1};
                                               if (copy_fails)
                                                   setrlimit(RLIMIT_FSIZE, &l);
                                           }});
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        EXPECT_EQ(r.status, 1) << copy_fails;
        EXPECT_EQ(r.out, "") << copy_fails;
        EXPECT_EQ(r.err, copy_fails
                             ? "pwset: Could not write passwd file ../pw: File too large; its "
                               "new content is kept in " +
                                   temp + ".\n"
                             : "pwset: Could not remove temp file " + temp + ".\n");
        if (copy_fails) { // completed by the next run
            EXPECT_EQ(pwset({"-l", "../pw"}, {.cwd = dir, .in_child = as_site}).status, 0);
        }
        EXPECT_TRUE(is_new(slurp(s.path("pw")), f)) << copy_fails;
    }
}

TEST(Recovery, ARecordThatCannotBeReadRefusesButAFileSystemWithoutThemGoesOn)
{
    // In the forms that only read the file too: no verdict and no listing
    // from a file that may be torn.
    NEEDS_PRELOAD();
    struct {
        int err;
        bool refused;
        const char* reason;
    } cases[] = {
        {EIO, true, "Input/output error"},
        {ERANGE, true, "Numerical result out of range"},
        {ENOTSUP, false, ""},
        {EPERM, false, ""},
    };
    struct {
        std::vector<std::string> args;
        int status; // where it goes on
        std::string out;
    } forms[] = {
        {{"pw", "bob", "x"}, 0, "Adding user bob\n"},
        {{"-v", "pw", "a"}, 3, "Password verification failed.\n"},
        {{"-l", "pw"},
         0,
         "a\tdes\t\tonly 8 bytes count, 7 bits of each; a fast hash: easy to guess offline\n"},
    };
    const std::string file = "a:abJnggxhB/yWI\n";
    for (const auto& c : cases) {
        for (const auto& fm : forms) {
            std::string what = fm.args[0] + " " + std::to_string(c.err);
            bool classic = fm.args[0] == "pw";
            scratch s;
            spit(s.path("pw"), file);
            result r = pwset(fm.args, {.cwd = s.dir(),
                                       .input = "x\n",
                                       .env = {"LD_PRELOAD=" PROBE_SHIM,
                                               "PROBE_GETXATTR_ERRNO=" + std::to_string(c.err)}});
            if (c.refused) {
                // Why: the classic run's line on standard error, the option
                // forms' in brackets after the command to run.
                std::string why =
                    std::string("the record of an update under way on pw cannot be read: ") +
                    c.reason;
                std::string said = lost_message.substr(0, lost_message.size() - 1);
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(r.out, classic ? lost_message : "") << what;
                EXPECT_EQ(r.err,
                          classic ? "pwset: " + why + "\n" : "pwset: " + said + " (" + why + ")\n")
                    << what;
                expect_untouched(s, "pw", file, what);
            } else {
                EXPECT_EQ(r.status, fm.status) << what << ": " << r.out << r.err;
                EXPECT_EQ(r.out, fm.out) << what;
                EXPECT_EQ(r.err, "") << what;
            }
        }
    }
}

TEST(Recovery, OnlyATempFileThatHoldsWhatItsProofSaysIsCopiedIn)
{
    // One interrupted state each, then tampered with as its owner could (or
    // as a slip of the next run's checks would let through): the next run
    // must refuse, leaving the torn file as it is.
    NEEDS_PRELOAD();
    struct tamper {
        const char* name;
        bool crlf; // LF lines: every piece of the copy changes the file
        std::vector<std::string> args;
        const char* kill;
        std::function<void(const scratch&, const std::string& temp)> how;
    };
    auto renamed = [](const char* to) {
        return [to](const scratch& s, const std::string& temp) {
            ASSERT_EQ(rename(s.path(temp).c_str(), s.path(to).c_str()), 0);
            std::string r = record_of(s.path("pw"));
            r.replace(r.size() - temp.size(), temp.size(), to);
            ASSERT_TRUE(put_record(s.path("pw"), r));
        };
    };
    const tamper cases[] = {
        {"seven digits", false, {"pw", "bob", "pw1"}, "after:write:pw:1", renamed("1234567.tmp")},
        {"not all digits",
         false,
         {"pw", "bob", "pw1"},
         "after:write:pw:1",
         renamed("x2345678.tmp")},
        {"one byte of the temp changed",
         false,
         {"pw", "bob", "pw1"},
         "after:write:pw:1",
         [](const scratch& s, const std::string& temp) {
             int fd = open(s.path(temp).c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "Z", 1, 100), 1);
             close(fd);
         }},
        {"its proof gone",
         false,
         {"pw", "bob", "pw1"},
         "after:write:pw:1",
         [](const scratch& s, const std::string& temp) {
             ASSERT_EQ(removexattr(s.path(temp).c_str(), "user.pwset.for"), 0);
         }},
    };
    rewrite_fixture f = middle_entry(20000, "pw1");
    for (const auto& c : cases) {
        scratch s;
        spit(s.path("pw"),
             c.crlf ? std::regex_replace(f.before, std::regex("\n"), "\r\n") : f.before);
        result killed = pwset(c.args, {.cwd = s.dir(), .env = killed_at(c.kill)});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << c.name;
        ASSERT_EQ(temps(s).size(), 1u) << c.name;
        c.how(s, temps(s)[0]);
        std::vector<std::string> left = s.names();
        std::string torn = slurp(s.path("pw"));
        result r = pwset({"pw", "carol", "pw2"}, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.out;
        EXPECT_EQ(r.out, lost_message) << c.name;
        EXPECT_TRUE(slurp(s.path("pw")) == torn) << c.name;
        EXPECT_EQ(s.names(), left) << c.name;
    }
}

// dir/x/x/... as deep as it takes for its path to be about `length` bytes.
std::string deep_dir(const scratch& s, std::size_t length)
{
    std::string d = s.dir();
    const std::string step(200, 'd');
    while (d.size() + step.size() + 1 <= length) {
        d += "/" + step;
        EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
    }
    return d;
}

TEST(Recovery, ALongCurrentDirectoryIsRecordedAndRecovered)
{
    NEEDS_PRELOAD();
    rewrite_fixture f = middle_entry(20000, "pw1");
    scratch s;
    std::string cwd = deep_dir(s, 3000);
    ASSERT_GT(cwd.size(), 2800u);
    std::string pw = s.path("pw");
    spit(pw, f.before);
    result killed = pwset({pw, "bob", "pw1"}, {.cwd = cwd, .env = killed_at("after:write:pw:1")});
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_NE(record_of(pw).find(cwd + "/"), std::string::npos) << "the path is not recorded";
    result r = pwset({pw, "carol", "pw2"}, {.cwd = cwd});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Completed an interrupted update of " + pw + ".\nAdding user carol\n");
    std::string now = slurp(pw);
    EXPECT_TRUE(is_new(now.substr(0, now.rfind("carol:")), f));
}

TEST(Recovery, ACurrentDirectoryTooLongForTheRecordStillGuardsTheFile)
{
    // Near PATH_MAX the record may not fit a file system's attribute room
    // (ext4 keeps one block): it goes without the path, and a torn file is
    // still never built on.
    NEEDS_PRELOAD();
    rewrite_fixture f = middle_entry(20000, "pw1");
    scratch s;
    std::string cwd = deep_dir(s, 4090);
    std::string pw = s.path("pw");
    spit(pw, f.before);
    result killed = pwset({pw, "bob", "pw1"}, {.cwd = cwd, .env = killed_at("after:write:pw:1")});
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    std::string record = record_of(pw);
    ASSERT_FALSE(record.empty()) << "a torn file without its record";
    result r = pwset({pw, "carol", "pw2"}, {.cwd = cwd});
    if (record.find(cwd) != std::string::npos) {
        EXPECT_EQ(r.out, "Completed an interrupted update of " + pw + ".\nAdding user carol\n");
    } else {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, lost_message_for(pw));
    }
    // Deeper than a path can name: its temp files go by the directory.
    int dir = open(cwd.c_str(), O_RDONLY | O_DIRECTORY);
    for (const auto& n : std::filesystem::directory_iterator(cwd))
        (void)unlinkat(dir, n.path().filename().c_str(), 0);
    close(dir);
}

} // namespace

namespace {

// Runs a system tool; its output, or nullopt if it failed.
std::optional<std::string> tool_output(const std::vector<std::string>& argv)
{
    result r = run(argv, {});
    if (r.status != 0)
        return std::nullopt;
    return r.out.substr(0, r.out.find('\n'));
}

// A 64 MiB ext4 image in s, made with mkfs.ext4's options, attached to a
// free loop device and mounted on s/mnt: the device, or nullopt where mkfs
// or the loop device failed (the test is then skipped).
std::optional<std::string> mounted_image(const scratch& s, const std::vector<std::string>& options)
{
    std::string img = s.path("img");
    std::string mnt = s.path("mnt");
    spit(img, "");
    if (mkdir(mnt.c_str(), 0755) != 0 || truncate(img.c_str(), 64 << 20) != 0)
        return std::nullopt;
    std::vector<std::string> mkfs = {"/usr/sbin/mkfs.ext4", "-q"};
    mkfs.insert(mkfs.end(), options.begin(), options.end());
    mkfs.push_back(img);
    std::optional<std::string> dev;
    if (tool_output(mkfs))
        dev = tool_output({"/usr/sbin/losetup", "-f", "--show", img});
    if (dev && mount(dev->c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) {
        (void)run({"/usr/sbin/losetup", "-d", *dev}, {});
        dev.reset();
    }
    return dev;
}

TEST(Recovery, ATempFileSeenThroughAnotherDeviceNumberIsStillCompleted)
{
    // The same disk under another device number (another loop device here;
    // after a reboot, a device-mapper minor or a btrfs subvolume's
    // anonymous device): its temp file is still this file's. With 128-byte
    // inodes ext4 keeps no birth time, and the file system's id stands in.
    NEEDS_PRELOAD();
    if (!as_root)
        GTEST_SKIP() << "needs root, to attach loop devices";
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    for (const char* inode_size : {"128", "256"}) {
        scratch s;
        std::string img = s.path("img");
        std::string mnt = s.path("mnt");
        std::optional<std::string> first = mounted_image(s, {"-I", inode_size});
        if (!first)
            GTEST_SKIP() << "no ext4 image on a loop device here";
        struct stat seen {};
        ASSERT_EQ(stat(mnt.c_str(), &seen), 0);
        rewrite_fixture f = middle_entry(20000, "pw1");
        spit(mnt + "/pw", f.before);
        result killed =
            pwset({"pw", "bob", "pw1"}, {.cwd = mnt, .env = killed_at("after:write:pw:1")});
        ASSERT_EQ(killed.status, 128 + SIGKILL);
        ASSERT_EQ(umount(mnt.c_str()), 0);
        // The first device stays attached, so the second has another number.
        std::optional<std::string> second = tool_output({"/usr/sbin/losetup", "-f", "--show", img});
        ASSERT_TRUE(second);
        ASSERT_EQ(mount(second->c_str(), mnt.c_str(), "ext4", 0, nullptr), 0) << *second;
        struct stat again {};
        ASSERT_EQ(stat(mnt.c_str(), &again), 0);
        EXPECT_NE(again.st_dev, seen.st_dev);

        result r = pwset({"pw", "carol", "pw2"}, {.cwd = mnt});
        EXPECT_EQ(r.status, 0) << inode_size << ": " << r.out;
        EXPECT_EQ(r.out, "Completed an interrupted update of pw.\nAdding user carol\n")
            << inode_size;
        std::string now = slurp(mnt + "/pw");
        EXPECT_TRUE(is_new(now.substr(0, now.rfind("carol:")), f)) << inode_size;
        (void)umount(mnt.c_str());
        (void)run({"/usr/sbin/losetup", "-d", *first}, {});
        (void)run({"/usr/sbin/losetup", "-d", *second}, {});
    }
}

TEST(Recovery, AFileMadeAtAFreedInodeNumberIsNotTakenForTheOneThatHadIt)
{
    // On ext4 a file made at the same name takes at once the inode number
    // that its predecessor freed. With the old record put back on it, the
    // old update's temp file must prove nothing of it: with 128-byte inodes
    // (no birth time) the inode's generation tells them apart; where the
    // file system keeps no metadata checksums the file's owner may set the
    // generation again, and the birth time still does.
    NEEDS_PRELOAD();
    if (!as_root)
        GTEST_SKIP() << "needs root, to attach loop devices";
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    struct {
        const char* name;
        std::vector<std::string> mkfs;
        bool same_generation;
    } images[] = {
        {"128-byte inodes", {"-I", "128"}, false},
        {"256-byte inodes without metadata checksums, the generation set again",
         {"-I", "256", "-O", "^metadata_csum"},
         true},
    };
    for (const auto& im : images) {
        scratch s;
        std::string mnt = s.path("mnt");
        std::optional<std::string> dev = mounted_image(s, im.mkfs);
        if (!dev)
            GTEST_SKIP() << "no ext4 image on a loop device here";
        std::string pw = mnt + "/pw";
        spit(pw, middle_entry(20000, "pw1").before);
        result killed =
            pwset({"pw", "bob", "pw1"}, {.cwd = mnt, .env = killed_at("after:write:pw:1")});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << im.name;
        std::string record = record_of(pw);
        ASSERT_FALSE(record.empty()) << im.name;
        struct stat was {};
        ASSERT_EQ(stat(pw.c_str(), &was), 0);
        int generation = 0;
        int fd = open(pw.c_str(), O_RDONLY);
        ASSERT_EQ(ioctl(fd, FS_IOC_GETVERSION, &generation), 0) << im.name;
        close(fd);

        ASSERT_EQ(unlink(pw.c_str()), 0);
        const std::string fresh = "carol:abJnggxhB/yWI\n";
        spit(pw, fresh);
        struct stat now {};
        ASSERT_EQ(stat(pw.c_str(), &now), 0);
        ASSERT_EQ(now.st_ino, was.st_ino) << im.name << ": the freed inode number was not taken";
        if (im.same_generation) {
            fd = open(pw.c_str(), O_RDONLY);
            ASSERT_EQ(ioctl(fd, FS_IOC_SETVERSION, &generation), 0) << std::strerror(errno);
            close(fd);
        }
        ASSERT_TRUE(put_record(pw, record));
        std::vector<std::string> left;
        for (const auto& n : std::filesystem::directory_iterator(mnt))
            left.push_back(n.path().filename());
        std::sort(left.begin(), left.end());

        result r = pwset({"pw", "dave", "pw2"}, {.cwd = mnt});
        EXPECT_EQ(r.status, 1) << im.name << ": " << r.out;
        EXPECT_EQ(r.out, lost_message) << im.name;
        EXPECT_EQ(slurp(pw), fresh) << im.name << ": the old update copied over the new file";
        std::vector<std::string> after;
        for (const auto& n : std::filesystem::directory_iterator(mnt))
            after.push_back(n.path().filename());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, left) << im.name;
        (void)umount(mnt.c_str());
        (void)run({"/usr/sbin/losetup", "-d", *dev}, {});
    }
}

} // namespace

// A torn file whose temp file is gone, cut back to what its record proves,
// and the temp files no record names any more.
namespace {

// A password file as pwset writes it (CR LF lines, each user's the same
// length), over one 64 KiB piece of the copy back.
std::string crlf_users(int entries)
{
    std::string s;
    for (int i = 0; i < entries; ++i)
        s += "user" + std::to_string(1000 + i) + ":HASHHASHHASHH\r\n";
    return s;
}
constexpr int crlf_entries = 4000;

// An update of pw in s killed at `point`: its temp file's name and content
// (the new content, complete: it is flushed before the copy back).
struct killed_update {
    std::string temp;
    std::string now;
};
killed_update kill_update(const scratch& s, const std::vector<std::string>& args,
                          const std::string& point, const std::string& input = "")
{
    killed_update k;
    result r = pwset(args, {.cwd = s.dir(), .input = input, .env = killed_at(point)});
    EXPECT_EQ(r.status, 128 + SIGKILL) << point << ": " << r.out << r.err;
    std::vector<std::string> t = temps(s);
    EXPECT_EQ(t.size(), 1u) << point;
    if (t.size() == 1) {
        k.temp = t[0];
        k.now = slurp(s.path(k.temp));
    }
    return k;
}

TEST(Crash, AnInterruptDuringACompletionTakesEffectOnceTheFileIsComplete)
{
    // An update killed in its copy back; the next run, -l, is interrupted
    // while it copies the new content in: it ends only once the file holds
    // it whole.
    NEEDS_PRELOAD();
    rewrite_fixture f = middle_entry(20000, "pw1");
    scratch s;
    spit(s.path("pw"), f.before);
    kill_update(s, {"pw", "bob", "pw1"}, "after:write:pw:1");
    ASSERT_FALSE(is_new(slurp(s.path("pw")), f)) << "not torn";
    const std::string mark = s.dir() + ".mark";
    const std::string go = s.dir() + ".go";
    result r =
        pwset({"-l", "pw"}, {.cwd = s.dir(),
                             .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_NO_CFR=1", "PROBE_PAUSE=pw",
                                     "PROBE_MARK=" + mark, "PROBE_GO=" + go},
                             .started = [&](pid_t pid) {
                                 EXPECT_TRUE(appeared(mark)) << "never completed";
                                 kill(pid, SIGINT);
                                 spit(go, "");
                             }});
    std::remove(mark.c_str());
    std::remove(go.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Interrupted.\n");
    EXPECT_TRUE(is_new(slurp(s.path("pw")), f)) << "the completion was cut short";
}

// The two torn states a power loss leaves with the temp file gone (on a
// tmpfs current directory), made for real, with what the file is healed to.
struct provable {
    const char* name;
    std::vector<std::string> killed; // the interrupted run
    const char* point;
    bool grown;         // its size reached the disk before the data under it
    bool healed_to_new; // else to the old content
};
const provable torn_states[] = {
    // Appending bob: the first old-size bytes are the old content, then NULs.
    {"old, then NULs", {"pw", "bob", "pw1"}, "before:write:pw:1", true, false},
    // Deleting user1100: every byte of the shorter new content written, not
    // yet cut.
    {"new, then the old tail", {"-D", "pw", "user1100"}, "before:cut:pw", false, true},
};

// Makes state p in s: the torn file, its record, no temp file. Returns the
// content it is healed to.
std::string make_torn(const scratch& s, const provable& p, std::string& torn)
{
    std::string old = crlf_users(crlf_entries);
    spit(s.path("pw"), old);
    killed_update k = kill_update(s, p.killed, p.point);
    EXPECT_EQ(unlink(s.path(k.temp).c_str()), 0);
    if (p.grown) {
        EXPECT_EQ(slurp(s.path("pw")), old);
        EXPECT_GT(k.now.size(), old.size());
        int fd = open(s.path("pw").c_str(), O_WRONLY | O_APPEND);
        std::string zeros(k.now.size() - old.size(), '\0');
        EXPECT_EQ(write(fd, zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));
        close(fd);
    }
    torn = slurp(s.path("pw"));
    EXPECT_TRUE(has_record(s.path("pw"))) << p.name;
    EXPECT_NE(torn, old) << p.name;
    EXPECT_NE(torn, k.now) << p.name;
    return p.healed_to_new ? k.now : old;
}

const std::string completed = "Completed an interrupted update of pw.\n";
const std::string never_began =
    "pwset: an interrupted update of pw never began; nothing was changed\n";
const std::string would_complete = "pwset: an interrupted update of pw would be completed first\n";

// That bytes are `healed`, then carol's entry with a hash of pw2.
void expect_carol_after(const std::string& bytes, const std::string& healed,
                        const std::string& what)
{
    ASSERT_GT(bytes.size(), healed.size()) << what;
    EXPECT_TRUE(bytes.compare(0, healed.size(), healed) == 0) << what << ": not healed first";
    std::string entry = bytes.substr(healed.size());
    ASSERT_EQ(entry.substr(0, 6), "carol:") << what;
    ASSERT_EQ(entry.substr(entry.size() - 2), "\r\n") << what;
    EXPECT_TRUE(verifies("pw2", entry.substr(6, entry.size() - 8))) << what << ": " << entry;
}

TEST(Crash, ATornFileItsRecordProvesIsCutBackByEveryFormBeforeItsOwnWork)
{
    NEEDS_PRELOAD();
    struct next_form {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out; // after what the heal says
        // The file afterwards, from the content healed to.
        std::function<void(const std::string& bytes, const std::string& healed,
                           const std::string& what)>
            file;
    };
    auto carol_added = [](const std::string& b, const std::string& h, const std::string& w) {
        expect_carol_after(b, h, w);
    };
    auto as_healed = [](const std::string& b, const std::string& h, const std::string& w) {
        EXPECT_TRUE(b == h) << w;
    };
    const std::string user1 = "user1001:HASHHASHHASHH\r\n";
    const next_form forms[] = {
        {"classic", {"pw", "carol", "pw2"}, "", 0, "Adding user carol\n", carol_added},
        {"set", {"pw", "carol"}, "pw2\n", 0, "Adding user carol\n", carol_added},
        {"batch", {"-b", "pw"}, "carol:pw2\n", 0, "Adding user carol\n", carol_added},
        {"delete",
         {"-D", "pw", "user1001"},
         "",
         0,
         "Deleting user user1001\n",
         [&](const std::string& b, const std::string& h, const std::string& w) {
             std::string want = h;
             want.erase(want.find(user1), user1.size());
             EXPECT_TRUE(b == want) << w;
         }},
        {"verify",
         {"-v", "pw", "user1001"},
         "x\n",
         3,
         "Password verification failed.\n",
         as_healed},
    };
    for (const provable& p : torn_states) {
        for (const next_form& fm : forms) {
            std::string what = std::string(p.name) + ", then " + fm.name;
            scratch s;
            std::string torn;
            std::string healed = make_torn(s, p, torn);
            result r = pwset(fm.args, {.cwd = s.dir(), .input = fm.input});
            EXPECT_EQ(r.status, fm.status) << what << ": " << r.out << r.err;
            EXPECT_EQ(r.out, (p.healed_to_new ? completed : "") + fm.out) << what;
            EXPECT_EQ(r.err, p.healed_to_new ? "" : never_began) << what;
            fm.file(slurp(s.path("pw")), healed, what);
            EXPECT_FALSE(has_record(s.path("pw"))) << what;
            EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << what;
        }
        // -l heals and lists what it was healed to.
        {
            scratch s;
            std::string torn;
            std::string healed = make_torn(s, p, torn);
            result r = pwset({"-l", "pw"}, {.cwd = s.dir()});
            EXPECT_EQ(r.status, 0) << p.name << ": " << r.err;
            EXPECT_EQ(r.err, p.healed_to_new ? "" : never_began) << p.name;
            std::string listing = p.healed_to_new ? completed : "";
            for (std::size_t at = 0; at < healed.size(); at = healed.find('\n', at) + 1)
                listing += healed.substr(at, healed.find(':', at) - at) +
                           "\tdes\t\tonly 8 bytes count, 7 bits of each; a fast hash: easy to "
                           "guess offline\n";
            EXPECT_EQ(r.out, listing) << p.name;
            EXPECT_TRUE(slurp(s.path("pw")) == healed) << p.name;
            EXPECT_FALSE(has_record(s.path("pw"))) << p.name;
        }
    }
}

TEST(Crash, AHealingCutKeepsTheRecordUntilTheCutIsOnDisk)
{
    // The run that cuts is killed once it has cut, before its flush: the
    // record is still there, and the next run finds the file healed.
    NEEDS_PRELOAD();
    for (const provable& p : torn_states) {
        for (const char* point : {"after:cut:pw", "before:fsync:pw"}) {
            std::string what = std::string(p.name) + ", killed " + point;
            scratch s;
            std::string torn;
            std::string healed = make_torn(s, p, torn);
            result r = pwset({"-l", "pw"}, {.cwd = s.dir(), .env = killed_at(point)});
            EXPECT_EQ(r.status, 128 + SIGKILL) << what;
            EXPECT_TRUE(slurp(s.path("pw")) == healed) << what;
            EXPECT_TRUE(has_record(s.path("pw"))) << what << ": the record went before the flush";
            r = pwset({"pw", "carol", "pw2"}, {.cwd = s.dir()});
            EXPECT_EQ(r.status, 0) << what << ": " << r.out;
            EXPECT_EQ(r.out, "Adding user carol\n") << what;
            EXPECT_EQ(r.err, p.healed_to_new ? "" : never_began) << what;
            expect_carol_after(slurp(s.path("pw")), healed, what);
            EXPECT_FALSE(has_record(s.path("pw"))) << what;
        }
    }
}

TEST(Crash, AHealingRunThatFailsAtAnyCallNeverLeavesATornFileWithoutItsRecord)
{
    // Each I/O call of -l healing a torn file fails in turn (EIO): wherever
    // the record is gone, the file holds what it was healed to; a cut that
    // failed is never taken for one made.
    NEEDS_PRELOAD();
    for (const provable& p : torn_states) {
        scratch s;
        std::string torn;
        std::string healed = make_torn(s, p, torn);
        const std::string record = record_of(s.path("pw"));
        const std::string log = s.dir() + ".calls";
        result counted = pwset(
            {"-l", "pw"}, {.cwd = s.dir(), .env = {"LD_PRELOAD=" FAULT_SHIM, "FAULT_LOG=" + log}});
        ASSERT_EQ(counted.status, 0) << p.name << ": " << counted.err;
        long calls = std::stol(slurp(log));
        std::remove(log.c_str());
        for (long n = 1; n <= calls; ++n) {
            std::string what = std::string(p.name) + ", call " + std::to_string(n) + " failed";
            spit(s.path("pw"), torn);
            ASSERT_TRUE(put_record(s.path("pw"), record)) << what;
            result r = pwset({"-l", "pw"},
                             {.cwd = s.dir(),
                              .env = {"LD_PRELOAD=" FAULT_SHIM, "FAULT_AT=" + std::to_string(n)}});
            std::string bytes = slurp(s.path("pw"));
            if (has_record(s.path("pw"))) {
                EXPECT_TRUE(bytes == torn || bytes == healed) << what;
            } else {
                EXPECT_TRUE(bytes == healed) << what << ": torn, and its record gone";
            }
            if (r.status == 0) {
                EXPECT_FALSE(has_record(s.path("pw"))) << what;
            }
            EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << what;
        }
    }
}

// Everything a run could change in s: each name's bytes and mtime, and the
// password file's record.
struct snapshot {
    std::map<std::string, std::string> bytes;
    std::map<std::string, long long> mtime;
    std::string record;
    bool operator==(const snapshot&) const = default;
};
snapshot snap(const scratch& s)
{
    snapshot n;
    for (const std::string& name : s.names()) {
        n.bytes[name] = slurp(s.path(name));
        struct stat st {};
        EXPECT_EQ(stat(s.path(name).c_str(), &st), 0);
        n.mtime[name] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    n.record = record_of(s.path("pw"));
    return n;
}

TEST(Crash, CheckSaysWhatCompletingAnInterruptedUpdateWouldDoAndWritesNothing)
{
    // --check on a file with an interrupted update writes nothing (not the
    // file, its record, the temp file, nor a time on them), and predicts
    // what the real run then does, the completion's content read as it
    // would be: the temp file's, the file cut back, or a refusal.
    NEEDS_PRELOAD();
    enum class past_old { nothing, zeros, half_the_new };
    struct state {
        const char* name;
        std::vector<std::string> killed;
        const char* point;
        bool temp_removed;
        past_old grown;                // what the file was grown with past its old content
        std::vector<std::string> next; // after --check, and then alone
        std::string input;
        int status;
        std::string err; // what --check says first
        std::string out; // and then
    };
    const std::string done = "(check: nothing written)\n";
    const state states[] = {
        // The file torn in its first piece; bob, appended, is not there yet.
        {"the temp file kept",
         {"pw", "bob", "pw1"},
         "after:write:pw:1",
         false,
         past_old::nothing,
         {"pw", "bob"},
         "pw2\n",
         0,
         would_complete,
         "Changing password for user bob\n" + done},
        {"new, then the old tail",
         {"-D", "pw", "user1100"},
         "before:cut:pw",
         true,
         past_old::nothing,
         {"-D", "pw", "user1100"},
         "",
         4,
         would_complete + "pwset: User user1100 not found.\n",
         ""},
        // The old tail is a second entry of the last user, which is not set
        // as it is once cut.
        {"new, then the old tail, read as it would be cut",
         {"-D", "pw", "user1100"},
         "before:cut:pw",
         true,
         past_old::nothing,
         {"--ensure", "--hashed", "pw", "user4999"},
         "HASHHASHHASHH\n",
         0,
         would_complete,
         "Password for user user4999 is already set.\n" + done},
        {"old, then NULs",
         {"pw", "bob", "pw1"},
         "before:write:pw:1",
         true,
         past_old::zeros,
         {"pw", "bob"},
         "pw2\n",
         0,
         never_began,
         "Adding user bob\n" + done},
        // Bob's entry begun past the old content: not there once cut.
        {"old, then half of the new entry",
         {"pw", "bob", "pw1"},
         "before:write:pw:1",
         true,
         past_old::half_the_new,
         {"pw", "bob"},
         "pw2\n",
         0,
         never_began,
         "Adding user bob\n" + done},
        {"torn, the temp file gone",
         {"-D", "pw", "user1000"},
         "after:write:pw:1",
         true,
         past_old::nothing,
         {"pw", "bob"},
         "pw2\n",
         1,
         as_error(lost_message),
         ""},
    };
    for (const state& c : states) {
        scratch s;
        spit(s.path("pw"), crlf_users(crlf_entries));
        killed_update k = kill_update(s, c.killed, c.point);
        if (c.temp_removed) {
            ASSERT_EQ(unlink(s.path(k.temp).c_str()), 0);
        }
        if (c.grown != past_old::nothing) {
            std::string was = slurp(s.path("pw"));
            ASSERT_GT(k.now.size(), was.size()) << c.name;
            std::string more = k.now.substr(was.size());
            if (c.grown == past_old::zeros)
                more.assign(more.size(), '\0');
            else
                more.resize(more.size() / 2);
            int fd = open(s.path("pw").c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
            close(fd);
        }
        snapshot before = snap(s);
        ASSERT_FALSE(before.record.empty()) << c.name;
        std::vector<std::string> check = c.next;
        check.insert(check.begin(), "--check");
        result r = pwset(check, {.cwd = s.dir(), .input = c.input});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_TRUE(snap(s) == before) << c.name << ": --check wrote";

        // The real run does what was foreseen.
        result real = pwset(c.next, {.cwd = s.dir(), .input = c.input});
        EXPECT_EQ(real.status, c.status) << c.name << ": " << real.out << real.err;
        std::string foreseen = c.out.substr(0, c.out.size() - (c.status == 0 ? done.size() : 0));
        EXPECT_EQ(real.out, (c.err.starts_with(would_complete) ? completed : "") + foreseen)
            << c.name;
        EXPECT_EQ(real.err,
                  c.err.starts_with(would_complete) ? c.err.substr(would_complete.size()) : c.err)
            << c.name;
    }
}

// The name of the file in s that is not pw, if there is one.
std::string the_temp(const scratch& s)
{
    std::vector<std::string> t = temps(s);
    return t.size() == 1 ? t[0] : std::string();
}

std::string removed_line(const std::string& temp)
{
    return "pwset: removed " + temp + ", a temp file an interrupted update of pw left\n";
}

TEST(Crash, ATempFileNoRecordNamesGoesWithTheNextRunFromItsDirectoryAlone)
{
    // Killed once its temp file was made and proven but before the record
    // (the file still old), or once the record was gone but before the
    // temp file went (the file new): nothing names the temp file, and the
    // file's content shows it is of no more use.
    NEEDS_PRELOAD();
    struct form {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        bool said; // the removal, on standard error
    };
    const form forms[] = {
        {"classic", {"pw", "carol", "pw2"}, "", 0, false},
        {"set", {"pw", "carol"}, "pw2\n", 0, true},
        {"batch", {"-b", "pw"}, "carol:pw2\n", 0, true},
        {"delete", {"-D", "pw", "user1001"}, "", 0, true},
        {"verify", {"-v", "pw", "user1001"}, "x\n", 3, true},
        {"list", {"-l", "pw"}, "", 0, true},
        {"restored", {"--restored", "pw"}, "", 0, true},
    };
    for (const char* point : {"before:setxattr:pw", "before:unlink:.tmp"}) {
        for (const form& fm : forms) {
            std::string what = std::string(point) + ", then " + fm.name;
            scratch s;
            ASSERT_EQ(mkdir(s.path("elsewhere").c_str(), 0755), 0);
            spit(s.path("other.pw"), "user1001:HASHHASHHASHH\r\n");
            spit(s.path("pw"), crlf_users(50));
            killed_update k = kill_update(s, {"pw", "bob", "pw1"}, point);
            ASSERT_FALSE(has_record(s.path("pw"))) << what;
            std::string file = slurp(s.path("pw"));
            // Its own --check writes nothing.
            if (fm.name != std::string("restored") && fm.name != std::string("verify") &&
                fm.name != std::string("list") && fm.name != std::string("classic")) {
                std::vector<std::string> check = fm.args;
                check.insert(check.begin(), "--check");
                result c = pwset(check, {.cwd = s.dir(), .input = fm.input});
                EXPECT_EQ(c.err, "") << what;
                EXPECT_EQ(the_temp(s), k.temp) << what;
            }
            // Another file's runs, and this file's from another directory,
            // leave it.
            std::vector<std::string> other = fm.args;
            *std::find(other.begin(), other.end(), std::string("pw")) = "other.pw";
            result r = pwset(other, {.cwd = s.dir(), .input = fm.input});
            EXPECT_EQ(r.err.find("removed"), std::string::npos) << what << ": " << r.err;
            std::vector<std::string> away = fm.args;
            *std::find(away.begin(), away.end(), std::string("pw")) = "../pw";
            r = pwset(away, {.cwd = s.path("elsewhere"), .input = fm.input});
            EXPECT_EQ(r.err.find("removed"), std::string::npos) << what << ": " << r.err;
            EXPECT_EQ(the_temp(s), k.temp) << what;
            // Put back as it was, and run from the temp file's directory.
            spit(s.path("pw"), file);
            r = pwset(fm.args, {.cwd = s.dir(), .input = fm.input});
            EXPECT_EQ(r.status, fm.status) << what << ": " << r.out << r.err;
            EXPECT_EQ(r.err, fm.said ? removed_line(k.temp) : "") << what;
            EXPECT_EQ(temps(s), std::vector<std::string>{}) << what;
        }
    }
}

TEST(Crash, RestoredClearsTheRecordAndTheStaleTempFilesOfItsFile)
{
    // A stale temp file beside a file whose update was lost: once the file
    // is restored, --restored takes both away.
    NEEDS_PRELOAD();
    scratch s;
    std::string file = crlf_users(50);
    spit(s.path("pw"), file);
    killed_update k = kill_update(s, {"pw", "bob", "pw1"}, "before:setxattr:pw");
    ASSERT_TRUE(put_record(s.path("pw"), "junk"));
    result r = pwset({"pw", "carol", "pw2"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(the_temp(s), k.temp);
    r = pwset({"--restored", "pw"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Cleared the record of an interrupted update of pw.\n");
    EXPECT_EQ(r.err, removed_line(k.temp));
    expect_untouched(s, "pw", file);
    EXPECT_FALSE(has_record(s.path("pw")));
}

TEST(Crash, ATempFileNoRecordNamesIsKeptUnlessItIsThisFilesAndOfNoMoreUse)
{
    NEEDS_PRELOAD();
    struct variant {
        const char* name;
        bool removed;
        std::function<void(const scratch&, const std::string& temp)> how;
    };
    const variant variants[] = {
        {"as it was left", true, [](const scratch&, const std::string&) {}},
        // Its content not the file's any more, old or new.
        {"the file changed since", false,
         [](const scratch& s, const std::string&) { spit(s.path("pw"), crlf_users(51)); }},
        {"the file changed since, its size kept", false,
         [](const scratch& s, const std::string&) {
             std::string changed = slurp(s.path("pw"));
             changed[0] ^= 1;
             spit(s.path("pw"), changed);
         }},
        {"readable by others", false,
         [](const scratch& s, const std::string& t) {
             ASSERT_EQ(chmod(s.path(t).c_str(), 0644), 0);
         }},
        {"a second link", false,
         [](const scratch& s, const std::string& t) {
             ASSERT_EQ(link(s.path(t).c_str(), s.path("second").c_str()), 0);
         }},
        {"not named as a temp file", false,
         [](const scratch& s, const std::string& t) {
             ASSERT_EQ(rename(s.path(t).c_str(), s.path("0000001.tmp").c_str()), 0);
         }},
        {"its proof gone", false,
         [](const scratch& s, const std::string& t) {
             ASSERT_EQ(removexattr(s.path(t).c_str(), "user.pwset.for"), 0);
         }},
        // Another file, of the same content, is not the one it was made for.
        {"its proof naming another file", false,
         [](const scratch& s, const std::string&) {
             ASSERT_EQ(rename(s.path("pw").c_str(), s.path("was.pw").c_str()), 0);
             spit(s.path("pw"), slurp(s.path("was.pw")));
         }},
        {"a stranger's", false,
         [](const scratch& s, const std::string& t) {
             ASSERT_EQ(chown(s.path(t).c_str(), 1236, 1236), 0);
         }},
    };
    for (const variant& v : variants) {
        if (!as_root && v.name == std::string("a stranger's"))
            continue;
        scratch s;
        spit(s.path("pw"), crlf_users(50));
        killed_update k = kill_update(s, {"pw", "bob", "pw1"}, "before:setxattr:pw");
        v.how(s, k.temp);
        std::vector<std::string> left = s.names();
        result r = pwset({"pw", "carol"}, {.cwd = s.dir(), .input = "pw2\n"});
        EXPECT_EQ(r.status, 0) << v.name << ": " << r.err;
        EXPECT_EQ(r.err, v.removed ? removed_line(k.temp) : "") << v.name;
        std::vector<std::string> now = s.names();
        if (v.removed)
            left.erase(std::find(left.begin(), left.end(), k.temp));
        EXPECT_EQ(now, left) << v.name;
    }
}

TEST(Crash, AReadingFormRemovesAStaleTempFileWhereverTheDirectoryListsIt)
{
    // Two temp files no record names, both made for pw; pw holds the old
    // content of the one the directory lists first, or second, only: -v
    // takes the locks for it, and it goes; the other stays.
    NEEDS_PRELOAD();
    for (std::size_t stale : {0, 1}) {
        scratch s;
        spit(s.path("pw"), crlf_users(50));
        const std::string first_old = slurp(s.path("pw"));
        killed_update one = kill_update(s, {"pw", "bob", "pw1"}, "before:setxattr:pw");
        spit(s.path("pw"), crlf_users(51)); // that temp file is of use no more, nor of none
        result killed =
            pwset({"pw", "bob", "pw1"}, {.cwd = s.dir(), .env = killed_at("before:setxattr:pw")});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
        std::vector<std::string> listed; // as readdir gives them, as pwset looks at them
        DIR* d = opendir(s.dir().c_str());
        ASSERT_NE(d, nullptr);
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "pw" && e->d_name[0] != '.')
                listed.push_back(e->d_name);
        closedir(d);
        ASSERT_EQ(listed.size(), 2u);
        if (listed[stale] == one.temp)
            spit(s.path("pw"), first_old);
        result r = pwset({"-v", "pw", "user1000"}, {.cwd = s.dir(), .input = "x\n"});
        EXPECT_EQ(r.status, 3) << stale << ": " << r.err;
        EXPECT_EQ(r.err, removed_line(listed[stale])) << stale;
        EXPECT_EQ(temps(s), std::vector<std::string>{listed[1 - stale]}) << stale;
    }
}

// What a file of bytes says of its record's two contents: whether it holds
// them or begins with them.
bool begins(const std::string& bytes, const std::string& with)
{
    return bytes.size() >= with.size() && bytes.compare(0, with.size(), with) == 0;
}

TEST(Crash, EveryTornStateIsOldNewHealedOrRefusedAndNoProvableOneIsRefused)
{
    // Every state a kill at each point of the copy back leaves, with the
    // temp file kept, gone or cut short, and the file as left or grown with
    // zeros to the new size: the next run leaves the file exactly old or
    // new, or refuses and touches nothing; it refuses only where nothing
    // proves either (no complete temp file, and the file begins with
    // neither), and heals to the new content wherever that is proven.
    NEEDS_PRELOAD();
    struct update {
        const char* name;
        std::vector<std::string> args;
    };
    const update updates[] = {
        {"append", {"pw", "bob", "pw1"}},              // the old content begins the new
        {"replace", {"pw", "user2000", "pw1"}},        // the same size
        {"delete the last", {"-D", "pw", "user4999"}}, // the new content begins the old
        {"delete the first", {"-D", "pw", "user1000"}},
    };
    const char* points[] = {"before:write:pw:1", "after:write:pw:1", "before:cut:pw",
                            "after:cut:pw"};
    const std::string old = crlf_users(crlf_entries);
    int states = 0;
    int refused = 0;
    for (const update& u : updates) {
        for (const char* point : points) {
            for (const char* temp_fate : {"kept", "removed", "cut short"}) {
                for (bool grow : {false, true}) {
                    std::string what = std::string(u.name) + " at " + point + ", temp " +
                                       temp_fate + (grow ? ", grown" : "");
                    scratch s;
                    spit(s.path("pw"), old);
                    killed_update k = kill_update(s, u.args, point);
                    if (k.temp.empty() || !has_record(s.path("pw")))
                        continue;
                    std::string torn = slurp(s.path("pw"));
                    if (grow) {
                        if (torn.size() >= k.now.size())
                            continue; // nothing to grow
                        torn += std::string(k.now.size() - torn.size(), '\0');
                        spit(s.path("pw"), torn);
                    }
                    if (temp_fate == std::string("removed")) {
                        ASSERT_EQ(unlink(s.path(k.temp).c_str()), 0);
                    } else if (temp_fate == std::string("cut short")) {
                        ASSERT_EQ(truncate(s.path(k.temp).c_str(), 100), 0);
                    }
                    ++states;
                    const std::string* want = nullptr;
                    if (torn == k.now || temp_fate == std::string("kept") || begins(torn, k.now))
                        want = &k.now;
                    else if (begins(torn, old))
                        want = &old;

                    snapshot before = snap(s);
                    result c = pwset({"--check", "-D", "pw", "user3000"}, {.cwd = s.dir()});
                    EXPECT_EQ(c.status, want ? 0 : 1) << what << ": " << c.err;
                    EXPECT_TRUE(snap(s) == before) << what << ": --check wrote";

                    result r = pwset({"-l", "pw"}, {.cwd = s.dir()});
                    if (!want) {
                        ++refused;
                        EXPECT_EQ(r.status, 1) << what;
                        EXPECT_EQ(r.err, as_error(lost_message)) << what;
                        EXPECT_TRUE(snap(s) == before) << what << ": a refusal wrote";
                        continue;
                    }
                    EXPECT_EQ(r.status, 0) << what << ": no provable state is refused: " << r.err;
                    std::string now = slurp(s.path("pw"));
                    EXPECT_TRUE(now == *want) << what << ": "
                                              << (now == old     ? "old"
                                                  : now == k.now ? "new"
                                                                 : "torn")
                                              << ", not " << (want == &old ? "old" : "new");
                    EXPECT_FALSE(has_record(s.path("pw"))) << what;
                    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << what;
                }
            }
        }
    }
    // Every state was made (4 updates, 4 points, 3 temp files, and the
    // appends' first two points grown too), and some proved nothing.
    EXPECT_EQ(states, 54);
    EXPECT_GT(refused, 0);
}

} // namespace
