// Every I/O call of a run failed in turn, through the preloaded fault shim:
// whatever fails, the password file holds either its old content or the
// complete new one, the status says which, and nothing is left behind but a
// temp file that the message names as holding the new content.
#include "harness.h"
#include "platform/namedlock.h"
#include "transaction/lock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string pw = "faulty!";

using fixture = rewrite_fixture;

fixture small_file()
{
    fixture f;
    f.pw = pw;
    f.before = "#users\nalice:AAAAAAAAAAAAA\nbob:BBBBBBBBBBBBB\ncarol:x\n";
    f.prefix = "#users\r\nalice:AAAAAAAAAAAAA\r\n";
    f.suffix = "\r\ncarol:x\r\n";
    return f;
}

fixture big_file()
{
    return middle_entry(100000, pw); // about 2.5 MB
}

struct calls {
    long count = 0;
    std::vector<std::string> names; // names[i]: call i + 1
};

std::string shim()
{
    return FAULT_SHIM;
}

// The calls the shim logged at path, which goes.
calls logged(const std::string& path)
{
    std::istringstream in(slurp(path));
    std::remove(path.c_str());
    calls c;
    in >> c.count;
    for (std::string n; in >> n;)
        c.names.push_back(n);
    return c;
}

calls count_calls(const fixture& f)
{
    scratch s;
    spit(s.path("pw"), f.before);
    std::string log = s.dir() + ".log";
    result r = pwset({"pw", "bob", pw},
                     {.cwd = s.dir(), .env = {"LD_PRELOAD=" + shim(), "FAULT_LOG=" + log}});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_new(slurp(s.path("pw")), f));
    return logged(log);
}

const std::regex documented(
    "(Could not open temp file\\.|Could not open passwd file pw for (reading|writing)\\.|"
    "Could not read passwd file pw\\.|Could not write temp file\\.|"
    "Could not write passwd file pw; its new content is kept in \\./([0-9]{8}\\.tmp)\\.|"
    "Could not write passwd file pw\\.|"
    "Could not remove temp file \\./([0-9]{8}\\.tmp)\\.|Cannot create mutex semaphore\\.)\n$");

// Calls whose failure the run must never take for success: each moves or
// flushes the bytes of the update (the temp file's, the password file's) or
// removes the temp file, so a run that lost one cannot have done its work.
const std::set<std::string> essential = {
    "read",        "write",     "writev",          "pwrite",     "pwrite64",
    "pwritev",     "pwritev64", "copy_file_range", "fsync",      "ftruncate",
    "ftruncate64", "unlink",    "fallocate",       "fallocate64"};

// Calls after which the run must go on as if nothing happened.
const std::set<std::string> retried = {
    "read",        "write",   "writev",    "pread",           "pread64", "pwrite",
    "pwrite64",    "pwritev", "pwritev64", "copy_file_range", "fsync",   "ftruncate",
    "ftruncate64", "close",   "fallocate", "fallocate64",     "flock"};

struct outcome {
    int old_content = 0;
    int new_content = 0;
    int kept_temp = 0;
};

// Runs with call n failed as `env` says, and checks everything that must
// hold afterwards.
void run_failing(const fixture& f, long n, const std::string& call,
                 const std::vector<std::string>& env, bool must_succeed, outcome& o,
                 bool must_fail = false)
{
    scratch s;
    spit(s.path("pw"), f.before);
    std::vector<std::string> e{"LD_PRELOAD=" + shim(), "FAULT_AT=" + std::to_string(n)};
    e.insert(e.end(), env.begin(), env.end());
    result r = pwset({"pw", "bob", pw}, {.cwd = s.dir(), .env = e});
    std::string what = "call " + std::to_string(n) + " (" + call + ") " + env[0];
    std::string after = slurp(s.path("pw"));
    bool fresh = is_new(after, f);
    EXPECT_TRUE(fresh || after == f.before) << what << ": the password file is damaged";
    // Standard error holds at most one line, the reason, and it names the
    // error that was made to happen.
    if (!r.err.empty()) {
        std::string why = std::strerror(std::stoi(env[0].substr(env[0].find('=') + 1)));
        EXPECT_EQ(r.err.rfind("pwset: ", 0), 0u) << what << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": " << r.err;
        EXPECT_NE(r.err.find(why), std::string::npos) << what << ": " << r.err;
    }
    std::set<std::string> allowed{"pw"};
    if (r.status == 0) {
        EXPECT_FALSE(must_fail) << what << ": a failure taken for success";
        EXPECT_TRUE(fresh) << what << ": success reported, old content";
        EXPECT_TRUE(r.out == "Changing password for user bob\n") << what << ": " << r.out;
    } else {
        EXPECT_FALSE(must_succeed) << what << ": " << r.out;
        EXPECT_EQ(r.status, 1) << what;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, documented)) << what << ": " << r.out;
        if (m[3].matched) {
            allowed.insert(m[3]);
            EXPECT_TRUE(is_new(slurp(s.path(m[3])), f))
                << what << ": the kept temp file is not the new content";
            ++o.kept_temp;
        }
        if (m[4].matched)
            allowed.insert(m[4]);
    }
    (fresh ? o.new_content : o.old_content)++;
    for (auto& name : s.names())
        EXPECT_TRUE(allowed.count(name)) << what << ": left behind " << name;
    int lock = platform::namedlock_try(tool::lock_name);
    EXPECT_GE(lock, 0) << what << ": the lock is still held";
    platform::namedlock_release(lock);
}

void every_call(const fixture& f)
{
    calls c = count_calls(f);
    ASSERT_GT(c.count, 10);
    ASSERT_EQ(static_cast<long>(c.names.size()), c.count);
    outcome eio;
    outcome others;
    for (long n = 1; n <= c.count; ++n) {
        const std::string& call = c.names[n - 1];
        bool must_fail = essential.count(call) > 0;
        run_failing(f, n, call, {"FAULT_ERRNO=" + std::to_string(EIO)}, false, eio, must_fail);
        run_failing(f, n, call, {"FAULT_ERRNO=" + std::to_string(ENOSPC)}, false, others,
                    must_fail);
        run_failing(f, n, call, {"FAULT_ERRNO=" + std::to_string(EINTR)}, retried.count(call) > 0,
                    others);
        run_failing(f, n, call, {"FAULT_SHORT=1"}, true, others);
    }
    std::printf(
        "%ld calls; EIO: %d old, %d new, %d kept temp files; others: %d old, %d new, %d kept\n",
        c.count, eio.old_content, eio.new_content, eio.kept_temp, others.old_content,
        others.new_content, others.kept_temp);
}

// The number of the call that is the k-th (1-based; 0: the last) of that name.
long call_number(const calls& c, const std::string& name, int k = 1)
{
    long found = 0;
    int seen = 0;
    for (std::size_t i = 0; i < c.names.size(); ++i)
        if (c.names[i] == name && (++seen == k || k == 0))
            found = static_cast<long>(i) + 1;
    return found;
}

const std::regex kept_message("Changing password for user bob\nCould not write passwd file pw; its "
                              "new content is kept in \\./([0-9]{8}\\.tmp)\\.\n");

// Fails call n of a run on f: the copy back must keep the temp file and
// name it.
void expect_kept(const fixture& f, long n, const char* what)
{
    ASSERT_GT(n, 0) << what << " not among the calls";
    scratch s;
    spit(s.path("pw"), f.before);
    result r =
        pwset({"pw", "bob", pw},
              {.cwd = s.dir(), .env = {"LD_PRELOAD=" + shim(), "FAULT_AT=" + std::to_string(n)}});
    SCOPED_TRACE(what);
    EXPECT_EQ(r.status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, kept_message)) << r.out;
    EXPECT_EQ(s.names(), (std::vector<std::string>{std::string(m[1]), "pw"}));
    EXPECT_TRUE(is_new(slurp(s.path(m[1])), f));
}

TEST(Faults, ACopyBackThatFailsAfterItBeganKeepsTheTempFileAndNamesIt)
{
    // The new content is shorter than the old, so a missing cut leaves a mix.
    fixture f;
    f.pw = pw;
    f.before = "alice:AAAAAAAAAAAAA\r\nbob:BBBBBBBBBBBBB:" + std::string(3000, 'c') + "\r\nz:1\r\n";
    f.prefix = "alice:AAAAAAAAAAAAA\r\n";
    f.suffix = "\r\nz:1\r\n";
    calls c = count_calls(f);
    long fsync_pw = 0;
    for (long n = call_number(c, "ftruncate"); n && n <= c.count; ++n)
        if (c.names[n - 1] == "fsync") {
            fsync_pw = n;
            break;
        }
    expect_kept(f, call_number(c, "copy_file_range"), "the copy");
    expect_kept(f, call_number(c, "ftruncate"), "the cut");
    expect_kept(f, fsync_pw, "the flush");
    // A file that grows (LF line ends) has room reserved first.
    fixture g = small_file();
    expect_kept(g, call_number(count_calls(g), "fallocate"), "the reservation");
}

TEST(Faults, TheFormsWithOptionsSayTheirUsersOnlyOnceTheFileIsComplete)
{
    // The classic run says "Changing password..." before the copy back, as
    // it always did; the forms with options only after it, so a failing
    // copy back leaves their standard output empty.
    fixture f = small_file();
    scratch counted;
    spit(counted.path("pw"), f.before);
    std::string log = counted.dir() + ".log";
    result ok = pwset({"pw", "bob"}, {.cwd = counted.dir(),
                                      .input = pw + "\n",
                                      .env = {"LD_PRELOAD=" + shim(), "FAULT_LOG=" + log}});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "Changing password for user bob\n");
    calls c = logged(log);
    long n = call_number(c, "copy_file_range");
    ASSERT_GT(n, 0);
    scratch s;
    spit(s.path("pw"), f.before);
    result r =
        pwset({"pw", "bob"}, {.cwd = s.dir(),
                              .input = pw + "\n",
                              .env = {"LD_PRELOAD=" + shim(), "FAULT_AT=" + std::to_string(n)}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "a user said to be changed whose file was not";
    std::smatch m;
    EXPECT_TRUE(
        std::regex_match(r.err, m,
                         std::regex("pwset: Could not write passwd file pw: Input/output error; "
                                    "its new content is kept in \\./([0-9]{8}\\.tmp)\\.\n")))
        << r.err;
}

TEST(Faults, ATempFileThatCannotBeRemovedIsNamed)
{
    fixture f = small_file();
    calls c = count_calls(f);
    long n = call_number(c, "unlink", 0);
    ASSERT_GT(n, 0);
    scratch s;
    spit(s.path("pw"), f.before);
    result r =
        pwset({"pw", "bob", pw},
              {.cwd = s.dir(), .env = {"LD_PRELOAD=" + shim(), "FAULT_AT=" + std::to_string(n)}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_new(slurp(s.path("pw")), f));
    auto names = s.names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(r.out,
              "Changing password for user bob\nCould not remove temp file ./" + names[0] + ".\n");
}

TEST(Faults, AnUpdateLockThatCannotBeMadeFailsAtOnceAndSaysWhy)
{
    // No Unix socket may be made (a seccomp profile, a service restricted to
    // other address families), or the name cannot be bound for another
    // reason than another run holding it: no holder to wait for.
    fixture f = small_file();
    calls c = count_calls(f);
    struct {
        std::string call;
        int err;
    } cases[] = {{"socket", EAFNOSUPPORT}, {"socket", EACCES}, {"bind", EACCES}, {"bind", ENOMEM}};
    for (const auto& k : cases) {
        long n = call_number(c, k.call);
        ASSERT_GT(n, 0) << k.call;
        scratch s;
        spit(s.path("pw"), f.before);
        result r = pwset({"pw", "bob", pw},
                         {.cwd = s.dir(),
                          .env = {"LD_PRELOAD=" + shim(), "FAULT_AT=" + std::to_string(n),
                                  "FAULT_ERRNO=" + std::to_string(k.err)}});
        EXPECT_EQ(r.status, 1) << k.call;
        EXPECT_EQ(r.out, "Cannot create mutex semaphore.\n") << k.call;
        EXPECT_EQ(r.err,
                  "pwset: the update lock cannot be made: " + std::string(strerror(k.err)) + "\n")
            << k.call;
        expect_untouched(s, "pw", f.before);
    }
}

// A run of f with call n failed as env says (FAULT_AT is added), and the
// names of the calls it made.
result run_one(const fixture& f, long n, const std::vector<std::string>& env, const scratch& s,
               calls* made = nullptr, const std::string& cwd = "")
{
    spit(s.path("pw"), f.before);
    std::string log = s.dir() + ".log";
    std::vector<std::string> e{"LD_PRELOAD=" + shim(), "FAULT_AT=" + std::to_string(n),
                               "FAULT_LOG=" + log};
    e.insert(e.end(), env.begin(), env.end());
    // As count_calls runs it: from its own directory, or by its full path.
    result r = pwset({cwd.empty() ? "pw" : s.path("pw"), "bob", pw},
                     {.cwd = cwd.empty() ? s.dir() : cwd, .env = e});
    if (made)
        *made = logged(log);
    else
        std::remove(log.c_str());
    return r;
}

TEST(Faults, ARecordThatCannotBeSetStopsTheRunBeforeTheFileIsTouched)
{
    // A full disk, a quota or a failing device at the record leave nothing
    // to heal a torn file with: the run stops, the temp file goes. Only a
    // file system that keeps no records lets it go on without one.
    fixture f = small_file();
    for (int err : {ENOSPC, EDQUOT, EIO, ENOTSUP}) {
        for (bool classic : {true, false}) {
            std::string what =
                std::string(strerror(err)) + (classic ? ", the classic run" : ", set");
            scratch s;
            spit(s.path("pw"), f.before);
            result r = pwset(classic ? std::vector<std::string>{"pw", "bob", pw}
                                     : std::vector<std::string>{"pw", "bob"},
                             {.cwd = s.dir(),
                              .input = pw + "\n",
                              .env = {"LD_PRELOAD=" + shim(), "FAULT_XATTR=user.pwset.pending",
                                      "FAULT_ERRNO=" + std::to_string(err)}});
            if (err == ENOTSUP) {
                EXPECT_EQ(r.status, 0) << what << ": " << r.out << r.err;
                std::vector<std::string> lines = crlf_lines(slurp(s.path("pw")));
                ASSERT_EQ(lines.size(), 4u) << what;
                EXPECT_EQ(lines[2].substr(0, 4), "bob:") << what;
                EXPECT_TRUE(verifies(pw, lines[2].substr(4))) << what;
                EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << what;
                continue;
            }
            const std::string headline = "Could not write passwd file pw.\n";
            const std::string why =
                "the record of the update cannot be set: " + std::string(strerror(err));
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.out, classic ? "Changing password for user bob\n" + headline : "") << what;
            EXPECT_EQ(r.err, classic ? "pwset: " + why + "\n" : as_error(headline, why)) << what;
            expect_untouched(s, "pw", f.before, what);
        }
    }
}

TEST(Faults, AHashThatFailsInABatchIsSaidFirstAndTouchesNothing)
{
    // A failed hash of a batch, wherever it lies, is said before anything
    // the file would have had said of it (even its absence), and nothing is
    // written.
    std::string input;
    for (int i = 0; i < 3000; ++i)
        input += "u" + std::to_string(i) + ":p" + std::to_string(i) + "\n";
    const std::string before = "# site\nu5:OLDOLDOLDOLDO\nkeep:KEEPKEEPKEEPK\n";
    struct step {
        const char* name;
        std::string input;
        long fail_at; // which hash fails
        bool file;    // the password file is there
    };
    const step steps[] = {
        {"the second of a large batch", input, 2, true},
        {"one in the middle", input, 1500, true},
        {"the last", input, 3000, true},
        {"one in the middle, the file missing", input, 1500, false},
        {"the second of a small batch", "a:1\nb:2\nc:3\n", 2, true},
    };
    for (const step& k : steps) {
        scratch s;
        std::string in = s.dir() + ".in";
        spit(in, k.input);
        if (k.file)
            spit(s.path("pw"), before);
        result r =
            pwset({"-m", "des", "-b", "pw"},
                  {.cwd = s.dir(),
                   .env = {"LD_PRELOAD=" + shim(), "FAULT_CRYPT_AT=" + std::to_string(k.fail_at)},
                   .in_child = [in] {
                       int fd = open(in.c_str(), O_RDONLY);
                       dup2(fd, 0);
                       close(fd);
                   }});
        std::remove(in.c_str());
        EXPECT_EQ(r.status, 1) << k.name;
        EXPECT_EQ(r.out, "") << k.name;
        // The fast hash warned of, then the failure.
        EXPECT_EQ(r.err, as_error("Warning: des is a fast hash: a stolen file is easy to guess "
                                  "passwords from.\nCould not hash password.\n"))
            << k.name;
        if (k.file)
            expect_untouched(s, "pw", before, k.name);
        else
            EXPECT_TRUE(s.names().empty()) << k.name;
    }
}

TEST(Faults, NoHashIsMadeWhileTheUpdateLockIsHeld)
{
    // Every hash of a run comes before its first socket, the named lock's.
    std::string many;
    for (int i = 0; i < 3000; ++i)
        many += "u" + std::to_string(i) + ":p" + std::to_string(i) + "\n";
    struct step {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::size_t hashes; // at least
    };
    const step steps[] = {
        {"the classic run", {"pw", "bob", pw}, "", 1},
        {"one user", {"-m", "des", "pw", "bob"}, "secret\n", 1},
        {"a large quick batch", {"-m", "des", "-b", "pw"}, many, 3000},
        {"a small slow batch", {"-m", "bcrypt", "-C", "4", "-b", "pw"}, "a:1\nb:2\nc:3\n", 3},
    };
    for (const step& k : steps) {
        scratch s;
        spit(s.path("pw"), "# site\nu5:OLDOLDOLDOLDO\n");
        std::string in = s.dir() + ".in";
        std::string log = s.dir() + ".log";
        std::string hashlog = s.dir() + ".hashes";
        spit(in, k.input);
        result r = pwset(k.args, {.cwd = s.dir(),
                                  .env = {"LD_PRELOAD=" + shim(), "FAULT_LOG=" + log,
                                          "FAULT_CRYPT_LOG=" + hashlog},
                                  .in_child = [in] {
                                      int fd = open(in.c_str(), O_RDONLY);
                                      dup2(fd, 0);
                                      close(fd);
                                  }});
        std::remove(in.c_str());
        EXPECT_EQ(r.status, 0) << k.name << ": " << r.out << r.err;
        long lock = call_number(logged(log), "socket");
        EXPECT_GT(lock, 0) << k.name;
        std::istringstream before(slurp(hashlog));
        std::remove(hashlog.c_str());
        std::size_t hashes = 0;
        std::size_t late = 0; // made once the lock was asked for
        for (long n; before >> n; ++hashes)
            late += n >= lock ? 1 : 0;
        EXPECT_GE(hashes, k.hashes) << k.name;
        EXPECT_EQ(late, 0U) << k.name;
    }
}

TEST(Faults, AFileSystemWithoutFileLocksIsNoReasonToWait)
{
    fixture f = small_file();
    long n = call_number(count_calls(f), "flock");
    ASSERT_GT(n, 0);
    for (int err : {ENOLCK, EOPNOTSUPP}) {
        scratch s;
        calls made;
        result r = run_one(f, n, {"FAULT_ERRNO=" + std::to_string(err)}, s, &made);
        EXPECT_EQ(r.status, 0) << strerror(err) << ": " << r.out;
        EXPECT_TRUE(is_new(slurp(s.path("pw")), f)) << strerror(err);
        // Taken for busy, the run would wait for the lock (a second flock).
        EXPECT_EQ(std::count(made.names.begin(), made.names.end(), "flock"), 1) << strerror(err);
    }
}

TEST(Faults, TheFlushOfTheTempFilesDirectoryMustSucceedOrMeanNothingToFlush)
{
    fixture f = small_file();
    calls c = count_calls(f);
    long fsync_dot = call_number(c, "fsync", 2); // the temp file's, then "."'s
    ASSERT_GT(fsync_dot, 0);
    long open_dot = 0; // the open of "." just before that flush
    for (long k = fsync_dot - 1; k > 0 && !open_dot; --k)
        if (c.names[k - 1] == "open" || c.names[k - 1] == "open64")
            open_dot = k;
    ASSERT_GT(open_dot, 0);
    struct {
        long call;
        int err;
        int status;
    } cases[] = {
        {fsync_dot, EIO, 1},    // not flushed: the temp file's name may not survive
        {fsync_dot, EINVAL, 0}, // this file system has nothing to flush for a directory
        {open_dot, EIO, 1},
    };
    for (const auto& k : cases) {
        scratch s;
        result r = run_one(f, k.call, {"FAULT_ERRNO=" + std::to_string(k.err)}, s);
        std::string what = c.names[k.call - 1] + " " + strerror(k.err);
        EXPECT_EQ(r.status, k.status) << what << ": " << r.out;
        if (k.status) {
            EXPECT_EQ(r.out, "Could not write temp file.\n") << what;
            EXPECT_EQ(slurp(s.path("pw")), f.before) << what;
        } else {
            EXPECT_TRUE(is_new(slurp(s.path("pw")), f)) << what;
        }
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << what;
    }
}

TEST(Faults, APlainCopyThatWritesHalfAPieceGoesOnFromWhereItStopped)
{
    // The temp file on another file system than the password file: the
    // kernel's copy cannot cross, and the plain copy writes each piece.
    struct stat st {};
    if (stat("/dev/shm", &st) != 0)
        GTEST_SKIP() << "no /dev/shm";
    fixture f = big_file();
    char shm[] = "/dev/shm/pwset-fault-XXXXXX";
    ASSERT_NE(mkdtemp(shm), nullptr);
    scratch counted;
    calls c;
    result ok = run_one(f, 0, {}, counted, &c, shm);
    ASSERT_EQ(ok.status, 0) << ok.out;
    long copy = call_number(c, "copy_file_range");
    long first = 0;
    for (long k = copy; k <= c.count && !first; ++k)
        if (c.names[k - 1] == "pwrite" || c.names[k - 1] == "pwrite64")
            first = k;
    ASSERT_GT(first, 0) << "no plain copy";
    for (long n : {first, first + 1, first + 2}) {
        scratch s;
        result r = run_one(f, n, {"FAULT_SHORT=1"}, s, nullptr, shm);
        EXPECT_EQ(r.status, 0) << n << ": " << r.out;
        EXPECT_TRUE(is_new(slurp(s.path("pw")), f)) << "a short write at call " << n;
    }
    rmdir(shm);
}

TEST(Faults, EveryCallOfASmallRewrite)
{
    every_call(small_file());
}

TEST(Faults, EveryCallOfAMultiMegabyteRewrite)
{
    every_call(big_file());
}

} // namespace
