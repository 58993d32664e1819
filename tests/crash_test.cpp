// A run killed part-way through its copy back, as by a crash or a power
// loss (the preloaded probe sends SIGKILL at a chosen call): the next run of
// any form finds the record on the password file and completes the update
// before its own work, or, where the new content is gone, refuses to build
// on a file that may be torn.
#include "harness.h"
#include "platform/checksum.h"

#include <crypt.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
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
        if (n.size() == 12 && n.compare(8, 4, ".tmp") == 0)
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
            if (n.path().extension() == ".tmp")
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

TEST(Recovery, ARecordThatCannotBeReadRefusesButAFileSystemWithoutThemGoesOn)
{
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
    for (const auto& c : cases) {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        result r = pwset(
            {"pw", "bob", "x"},
            {.cwd = s.dir(),
             .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_GETXATTR_ERRNO=" + std::to_string(c.err)}});
        if (c.refused) {
            EXPECT_EQ(r.status, 1) << c.reason;
            EXPECT_EQ(r.out, lost_message) << c.reason;
            EXPECT_EQ(r.err, std::string("pwset: the record of an update under way on pw cannot be "
                                         "read: ") +
                                 c.reason + "\n");
            expect_untouched(s, "pw", "a:1\n", c.reason);
        } else {
            EXPECT_EQ(r.status, 0) << c.err << ": " << r.out;
            EXPECT_EQ(r.out, "Adding user bob\n") << c.err;
            EXPECT_EQ(r.err, "") << c.err;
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
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        spit(img, "");
        ASSERT_EQ(truncate(img.c_str(), 64 << 20), 0);
        if (!tool_output({"/usr/sbin/mkfs.ext4", "-q", "-I", inode_size, img}))
            GTEST_SKIP() << "mkfs.ext4 failed";
        std::optional<std::string> first = tool_output({"/usr/sbin/losetup", "-f", "--show", img});
        if (!first)
            GTEST_SKIP() << "no loop device here";
        ASSERT_EQ(mount(first->c_str(), mnt.c_str(), "ext4", 0, nullptr), 0) << *first;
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

} // namespace
