// A run killed part-way through its copy back, as by a crash or a power
// loss (the preloaded probe sends SIGKILL at a chosen call): the next run of
// any form finds the record on the password file and completes the update
// before its own work, or, where the new content is gone, refuses to build
// on a file that may be torn.
#include "harness.h"
#include "platform/checksum.h"

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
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
                std::string temp;
                for (auto& n : s.names()) {
                    if (n != "pw")
                        temp = s.path(n);
                }
                ASSERT_FALSE(temp.empty()) << what;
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
                // more: it is the stale copy of a complete update.
                EXPECT_EQ(s.names().size(), p.recorded ? 1u : 2u) << what;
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
        std::string temp;
        for (auto& n : s.names())
            if (n != "pw")
                temp = s.path(n);
        ASSERT_FALSE(temp.empty());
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
