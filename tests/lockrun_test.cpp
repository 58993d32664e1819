// The update lock with real processes: another run holding it, runs
// interrupted or killed while holding it, and many runs at once.
#include "harness.h"
#include "platform/namedlock.h"
#include "transaction/lock.h"

#include <algorithm>
#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace harness;

namespace {

// A process of the test's, its output read through a pipe, killed and
// reaped when this goes.
class child {
  public:
    child() = default;
    ~child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap(pid_);
        }
        close(out_);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    pid_t pid() const { return pid_; }
    // Ends it with sig and waits for it.
    void end(int sig = SIGKILL)
    {
        kill(pid_, sig);
        reap(pid_);
        pid_ = -1;
    }

  protected:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Another process holding the real update lock, killed when this goes: as
// a pwset before the lock had a queue would (exits without letting go), or
// with queue, as pwset does (lets go by handing it on).
class holder : public child {
  public:
    explicit holder(const std::string& ms = "", bool queue = false)
    {
        std::vector<std::string> argv{HOLD_LOCK_BIN};
        if (queue)
            argv.push_back("--queue");
        if (!ms.empty())
            argv.push_back(ms);
        pid_ = spawn(argv, {}, &out_);
        held_ = await(out_, "held");
    }
    bool held() const { return held_; }
    // Whether the holder has said, by now, that it lets go.
    bool letting_go()
    {
        std::string said;
        pollfd p{out_, POLLIN, 0};
        char buf[64];
        while (poll(&p, 1, 0) > 0) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            said.append(buf, static_cast<std::size_t>(n));
        }
        return said.find("letting go") != std::string::npos;
    }

  private:
    bool held_ = false;
};

// Checks that every line of the file is an entry of one of these users, with
// a hash of "pw-" + user, and that each user has exactly the given number.
void expect_entries(const std::string& bytes, std::map<std::string, int> want_once)
{
    for (const std::string& line : crlf_lines(bytes)) {
        auto c = line.find(':');
        std::string user = line.substr(0, c);
        ASSERT_TRUE(want_once.count(user)) << "unexpected line " << line;
        EXPECT_TRUE(hash_matches("pw-" + user, line.substr(c + 1))) << line;
        --want_once[user];
    }
    for (auto& [user, left] : want_once)
        EXPECT_EQ(left, 0) << user << " should be there exactly once";
}

// bytes are the line `before` and then bob's new entry, of password x.
void expect_bob_added(const std::string& bytes, const std::string& before)
{
    std::vector<std::string> lines = crlf_lines(bytes);
    ASSERT_EQ(lines.size(), 2u) << bytes;
    EXPECT_EQ(lines[0], before);
    EXPECT_EQ(lines[1].substr(0, 4), "bob:") << lines[1];
    EXPECT_TRUE(hash_matches("x", lines[1].substr(4))) << lines[1];
}

// Starts n runs at once in s, user uI with the password pw-uI each.
std::vector<pid_t> start_runs(const scratch& s, int n, const options& o = {})
{
    std::vector<pid_t> runs;
    for (int i = 0; i < n; ++i) {
        std::string u = "u" + std::to_string(i);
        options each = o;
        each.cwd = s.dir();
        runs.push_back(spawn({pwset_path(), "pw", u, "pw-" + u}, each));
    }
    return runs;
}

// Waits for them: every one succeeded, and the file holds every user once.
void expect_every_update(const scratch& s, const std::vector<pid_t>& runs)
{
    int failed = 0;
    for (pid_t r : runs)
        failed += reap(r) != 0;
    EXPECT_EQ(failed, 0);
    std::map<std::string, int> want;
    for (std::size_t i = 0; i < runs.size(); ++i)
        want["u" + std::to_string(i)] = 1;
    expect_entries(slurp(s.path("pw")), want);
}

TEST(UpdateLock, AWaitingRunTakesTheLockAsSoonAsItIsLetGo)
{
    // Not a measure of speed: a run that waited out a pause of the schedule
    // would take 3000 ms at least; one that takes the lock when it is let go
    // takes the holder's second and the moment a run takes.
    struct {
        const char* how;
        bool queue;
        bool killed;
    } cases[] = {
        {"an older pwset's holder ends", false, false},
        {"a holder lets go, handing it on", true, false},
        {"a holder is killed", true, true},
    };
    for (const auto& c : cases) {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        holder h(c.killed ? "" : "1000", c.queue);
        ASSERT_TRUE(h.held()) << c.how;
        long long t0 = now_ms();
        result r = pwset({"pw", "bob", "x"}, {.cwd = s.dir(), .started = [&](pid_t pid) {
                                                  if (c.killed) {
                                                      EXPECT_TRUE(waits_for_lock(pid));
                                                      kill(h.pid(), SIGKILL);
                                                  }
                                              }});
        long long took = now_ms() - t0;
        EXPECT_EQ(r.status, 0) << c.how << ": " << r.out;
        EXPECT_EQ(r.out, "Adding user bob\n") << c.how;
        // In that order: the holder let go (or was killed), then the run
        // ended; and well before a pause of the schedule would have.
        if (!c.killed) {
            EXPECT_TRUE(h.letting_go()) << c.how << ": it did not wait for the holder";
        }
        EXPECT_LT(took, 2500) << c.how << ": it waited out a pause with the lock free";
        EXPECT_EQ(slurp(s.path("pw")).substr(0, 5), "a:1\r\n");
    }
}

TEST(UpdateLock, OnlyTheKernelMakesAHolderEvenInAHandOff)
{
    // The holder lets the name go, then wakes the next in its queue, which
    // binds the name itself: a run (of an older pwset, say) that takes the
    // name in between is the only holder until it lets go.
    holder a("300", true);
    ASSERT_TRUE(a.held());
    int out = -1;
    pid_t b = spawn({HOLD_LOCK_BIN, "--queue", "200"}, {}, &out);
    int stolen = 0;
    pollfd p{out, POLLIN, 0};
    while (poll(&p, 1, 0) == 0) { // until b says it holds the lock
        int fd = -1;
        if (!stolen && platform::namedlock_try(transaction::lock_name, fd) == 0) {
            ++stolen;
            // While this holds the name nobody else may.
            EXPECT_EQ(poll(&p, 1, 50), 0) << "b held the lock beside this one";
            platform::namedlock_release(fd);
        }
        sched_yield();
    }
    RecordProperty("stolen", stolen); // the name is free for some microseconds: caught or not
    EXPECT_TRUE(await(out, "held"));
    EXPECT_EQ(reap(b), 0);
    close(out);
    EXPECT_EQ(reap(a.pid()), 0);
    // And a holder that lets go with nobody waiting frees the name.
    int fd = -1;
    EXPECT_EQ(platform::namedlock_try(transaction::lock_name, fd), 0);
    platform::namedlock_release(fd);
}

// Sends a and b over the connection c, as a hand-off of the lock would;
// what sendmsg returns.
ssize_t send_two(int c, int a, int b)
{
    return send_fds(c, {a, b});
}

// Someone of another uid (where the test is root) who binds the lock's
// names before any run does, as any local user can.
class standin : public child {
  public:
    enum how {
        same_sockets,      // holds the name; hands its own two sockets to every waiter
        blocking_listener, // holds the name; hands them to the first waiter, then exits
        squat,             // listens on the queue's name, accepts nobody, holds nothing
        hang_up,           // listens there and hangs up on every waiter at once, holds nothing
        fresh_sockets,     // holds the name; hands two new sockets to every waiter
        // Holds the name; hands the first waiter its queue's listener alone,
        // lets the name go, and keeps clearing the listener's O_NONBLOCK
        // (the flag of the open file it shares with the waiter).
        shared_listener,
    };
    // As uid 1234 where the test is root, unless same_user.
    explicit standin(how h, bool same_user = false)
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            if (!same_user && geteuid() == 0 && (setgid(1234) != 0 || setuid(1234) != 0))
                _exit(2);
            run(h, p[1]);
            _exit(0);
        }
        close(p[1]);
        out_ = p[0];
        ready_ = await(out_, "r");
    }
    bool ready() const { return ready_; }
    // Waits until it has handed over n more times (a byte each), 5 s at most.
    bool handed(int n)
    {
        for (long long until = now_ms() + 5000; n > 0 && now_ms() < until;) {
            pollfd p{out_, POLLIN, 0};
            char buf[64];
            if (poll(&p, 1, static_cast<int>(until - now_ms())) <= 0)
                break;
            ssize_t got = read(out_, buf, std::min<std::size_t>(sizeof buf, n));
            if (got <= 0)
                break;
            n -= static_cast<int>(got);
        }
        return n <= 0;
    }

    // The times of its next n hang-ups (fewer if they do not come within 5 s).
    std::vector<long long> hang_ups(int n)
    {
        std::vector<long long> at;
        for (long long until = now_ms() + 5000;
             static_cast<int>(at.size()) < n && now_ms() < until;) {
            pollfd p{out_, POLLIN, 0};
            long long us = 0;
            if (poll(&p, 1, static_cast<int>(until - now_ms())) <= 0 ||
                read(out_, &us, sizeof us) != static_cast<ssize_t>(sizeof us))
                break;
            at.push_back(us);
        }
        return at;
    }

  private:
    static int bound(int type, const std::string& suffix)
    {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string name = std::string(transaction::lock_name) + suffix;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0)
            _exit(3);
        return fd;
    }
    static void run(how h, int out)
    {
        int lock = h == squat || h == hang_up ? -1 : bound(SOCK_DGRAM, "");
        int queue = bound(SOCK_STREAM, "\\queue");
        listen(queue, h == squat ? 1 : 64);
        (void)!write(out, "r", 1);
        if (h == squat)
            for (;;)
                pause();
        // Each hang-up told with its time, in microseconds.
        for (; h == hang_up;) {
            int c = accept(queue, nullptr, nullptr);
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            long long us = t.tv_sec * 1000000LL + t.tv_nsec / 1000;
            close(c);
            (void)!write(out, &us, sizeof us);
        }
        for (;;) {
            int c = accept(queue, nullptr, nullptr);
            if (c < 0)
                continue;
            if (h == fresh_sockets)
                (void)send_two(c, socket(AF_UNIX, SOCK_DGRAM, 0), socket(AF_UNIX, SOCK_STREAM, 0));
            else if (h == shared_listener)
                (void)send_fds(c, {queue});
            else
                (void)send_two(c, lock, queue);
            close(c);
            (void)!write(out, "h", 1);
            if (h == blocking_listener)
                return;
            if (h == shared_listener) {
                close(lock);
                for (;;) {
                    (void)fcntl(queue, F_SETFL, fcntl(queue, F_GETFL) & ~O_NONBLOCK);
                    usleep(200);
                }
            }
        }
    }
    bool ready_ = false;
};

TEST(UpdateLock, TheSameSocketsHandedToEveryWaiterMakeNoSecondHolder)
{
    // Where the file lock fails (ENOLCK), the named lock alone keeps runs
    // apart: waiters handed the stand-in's own lock must all keep waiting.
    NEEDS_PRELOAD();
    standin st(standin::same_sockets);
    ASSERT_TRUE(st.ready());
    scratch s;
    spit(s.path("pw"), "");
    std::vector<pid_t> runs =
        start_runs(s, 4, {.env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_NO_FLOCK=1"}});
    // Every run handed the lock again and again.
    EXPECT_TRUE(st.handed(40));
    for (pid_t r : runs) {
        int status = 0;
        EXPECT_EQ(waitpid(r, &status, WNOHANG), 0) << "a run took the stand-in's lock for its own";
    }
    EXPECT_EQ(slurp(s.path("pw")), "");
    st.end();
    expect_every_update(s, runs);
}

TEST(UpdateLock, ABlockingListenerHandedOverHangsNoRun)
{
    // The stand-in hands its lock and an ordinary, blocking listener, and
    // exits: the run takes the free name, does its update and ends (an
    // alarm ends one that hangs as an interrupt would).
    standin st(standin::blocking_listener);
    ASSERT_TRUE(st.ready());
    scratch s;
    spit(s.path("pw"), "a:1\n");
    result r = pwset({"pw", "bob", "x"}, {.cwd = s.dir(), .in_child = [] { alarm(20); }});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Adding user bob\n");
    EXPECT_EQ(r.err, "");
    // And the next run after it is not kept waiting either.
    result next = pwset({"pw", "carol", "x"}, {.cwd = s.dir(), .in_child = [] { alarm(20); }});
    EXPECT_EQ(next.status, 0) << next.err;
}

TEST(UpdateLock, AListenerHandedOverAndMadeBlockingAgainHangsNoRun)
{
    // The stand-in hands the first waiter its listener, keeps its own
    // descriptor of it and makes it blocking again: neither that run, when
    // it lets go, nor the run that queued behind it and took the lock next
    // may block on it (an alarm ends one that hangs, as an interrupt would).
    // Of another user it is never taken; of the run's own, it is never
    // accepted from without a waiter there.
    struct {
        const char* what;
        bool same_user;
        uid_t run_as; // 0: as the test runs
    } cases[] = {
        {"of another user, the run as root", false, 0},
        {"of another user, the run as a third", false, 1235},
        {"of the run's own user", true, 0},
    };
    for (const auto& k : cases) {
        if (!k.same_user && geteuid() != 0)
            continue; // no other user to be
        standin st(standin::shared_listener, k.same_user);
        ASSERT_TRUE(st.ready()) << k.what;
        scratch s;
        spit(s.path("pw"), "a:1\n");
        chmod(s.dir().c_str(), 0777);
        chmod(s.path("pw").c_str(), 0666);
        uid_t as = k.run_as;
        auto in_child = [as] {
            if (as && (setgid(as) != 0 || setuid(as) != 0))
                _exit(99);
            alarm(20);
        };
        pid_t first =
            spawn({pwset_path(), "pw", "bob", "x"}, {.cwd = s.dir(), .in_child = in_child});
        ASSERT_TRUE(st.handed(1)) << k.what << ": the run never queued";
        pid_t second =
            spawn({pwset_path(), "pw", "carol", "x"}, {.cwd = s.dir(), .in_child = in_child});
        EXPECT_EQ(reap(first), 0) << k.what;
        EXPECT_EQ(reap(second), 0) << k.what;
        std::vector<std::string> lines = crlf_lines(slurp(s.path("pw")));
        EXPECT_EQ(lines.size(), 3u) << k.what;
    }
}

TEST(UpdateLock, AQueueNameSquattedWithoutAcceptingKeepsNoRunFromTheLock)
{
    standin st(standin::squat);
    ASSERT_TRUE(st.ready());
    scratch s;
    spit(s.path("pw"), "");
    expect_every_update(s, start_runs(s, 30));
}

TEST(UpdateLock, AQueueThatHangsUpOnEveryWaiterIsJoinedAgainOnlyAPauseLater)
{
    // An older pwset holds the name; someone listens on the queue's name and
    // hangs up on every waiter at once. The waiting run joins the queue
    // again no sooner than 10 ms after it left it: it never spins.
    holder h;
    ASSERT_TRUE(h.held());
    standin st(standin::hang_up);
    ASSERT_TRUE(st.ready());
    scratch s;
    spit(s.path("pw"), "a:1\n");
    pid_t run = spawn({pwset_path(), "pw", "bob", "x"}, {.cwd = s.dir()});
    std::vector<long long> at = st.hang_ups(21);
    ASSERT_EQ(at.size(), 21u) << "the run stopped joining the queue";
    long long least = at[1] - at[0];
    for (std::size_t i = 2; i < at.size(); ++i)
        least = std::min(least, at[i] - at[i - 1]);
    EXPECT_GE(least, 5000) << "joined again " << least << " us after a hang-up";
    h.end();
    EXPECT_EQ(reap(run), 0);
    expect_bob_added(slurp(s.path("pw")), "a:1");
}

// Another user (where the test is root) who joins the lock's queue and
// hangs up at once, again and again, from four threads, for ever: every
// waiter a holder's hand-off accepts is gone already, and more keep coming.
class flooder : public child {
  public:
    flooder()
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            if (geteuid() == 0 && (setgid(1234) != 0 || setuid(1234) != 0))
                _exit(2);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::string name = std::string(transaction::lock_name) + "\\queue";
            std::memcpy(a.sun_path + 1, name.data(), name.size());
            auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            auto flood = [&] {
                for (bool told = false;;) {
                    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && !told)
                        told = write(p[1], "r", 1) == 1;
                    close(fd);
                }
            };
            std::thread more[] = {std::thread(flood), std::thread(flood), std::thread(flood)};
            flood();
        }
        close(p[1]);
        out_ = p[0];
        ready_ = await(out_, "r");
    }
    bool ready() const { return ready_; }

  private:
    bool ready_ = false;
};

TEST(UpdateLock, AQueueFloodedWithWaitersWhoHangUpKeepsNoHolderFromEnding)
{
    // The run holds the lock (paused at its temp file's first write) while
    // the flood begins; letting go, its hand-off serves a bounded number of
    // waiters and ends.
    NEEDS_PRELOAD();
    scratch s;
    spit(s.path("pw"), "a:1\n");
    const std::string mark = s.dir() + ".mark";
    const std::string go = s.dir() + ".go";
    pid_t run = spawn({pwset_path(), "pw", "bob", "x"},
                      {.cwd = s.dir(),
                       .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_PAUSE=.tmp", "PROBE_MARK=" + mark,
                               "PROBE_GO=" + go}});
    ASSERT_TRUE(appeared(mark));
    bool ended = false;
    int status = 0;
    {
        flooder f;
        EXPECT_TRUE(f.ready());
        spit(go, "");
        for (long long until = now_ms() + 10000; !ended && now_ms() < until;) {
            ended = waitpid(run, &status, WNOHANG) == run;
            if (!ended)
                usleep(10000);
        }
        if (!ended) {
            kill(run, SIGKILL);
            waitpid(run, nullptr, 0);
        }
    }
    std::remove(mark.c_str());
    std::remove(go.c_str());
    ASSERT_TRUE(ended) << "the run never ended its hand-off";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expect_bob_added(slurp(s.path("pw")), "a:1");
}

TEST(UpdateLock, DescriptorsOfRefusedHandOffsAreClosed)
{
    standin st(standin::fresh_sockets);
    ASSERT_TRUE(st.ready());
    scratch s;
    spit(s.path("pw"), "a:1\n");
    pid_t run = spawn({pwset_path(), "pw", "bob", "x"}, {.cwd = s.dir()});
    ASSERT_TRUE(st.handed(50));
    std::size_t open_fds = 0;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(run) + "/fd"))
        open_fds += e.path().filename() != "";
    EXPECT_LT(open_fds, 16u) << "the descriptors handed over pile up";
    st.end();
    EXPECT_EQ(reap(run), 0);
}

TEST(UpdateLock, ALockHeldOnOneSitesFileHoldsUpNoOtherSitesRun)
{
    // A site (or any reader of its 0644 file) holds the file's lock, from a
    // namespace of its own. The run on that file waits for it without the
    // update lock; a run on another site's file goes through meanwhile (an
    // alarm ends one kept waiting, as an interrupt would).
    scratch s;
    spit(s.path("a.pw"), "a:1\n");
    spit(s.path("b.pw"), "b:1\n");
    filelock held(s.path("a.pw"));
    ASSERT_TRUE(held.held());
    pid_t a = spawn({pwset_path(), "a.pw", "bob", "x"}, {.cwd = s.dir()});
    // a is waiting once its temp file is made: it is made before the file lock.
    for (long long until = now_ms() + 5000; s.names().size() < 3 && now_ms() < until;)
        sched_yield();
    ASSERT_EQ(s.names().size(), 3u) << "the run never made its temp file";
    result b = pwset({"b.pw", "bob", "x"}, {.cwd = s.dir(), .in_child = [] { alarm(10); }});
    EXPECT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_EQ(b.out, "Adding user bob\n");
    int status = 0;
    EXPECT_EQ(waitpid(a, &status, WNOHANG), 0) << "the run on the locked file did not wait";
    EXPECT_EQ(slurp(s.path("a.pw")), "a:1\n");
    held.release();
    EXPECT_EQ(reap(a), 0);
    expect_bob_added(slurp(s.path("a.pw")), "a:1");
}

TEST(UpdateLock, RunsInOtherNamespacesTakeTheFileLockOneAtATime)
{
    // They share no named lock: the file's lock alone keeps them apart, and
    // each must hold it alone.
    scratch s;
    spit(s.path("pw"), "");
    filelock held(s.path("pw"));
    ASSERT_TRUE(held.held());
    const int n = 4;
    std::vector<pid_t> runs = start_runs(s, n, {.in_child = [] {
                                             if (!own_network())
                                                 _exit(98);
                                         }});
    // Every run waits, its temp file made, before the lock goes.
    for (long long until = now_ms() + 5000; s.names().size() < n + 1 && now_ms() < until;)
        sched_yield();
    EXPECT_EQ(s.names().size(), static_cast<std::size_t>(n + 1));
    held.release();
    expect_every_update(s, runs);
}

TEST(UpdateLock, AFileReplacedWhileItsRunWaitsGetsTheUpdateNotTheOldOne)
{
    // Moved to pw.old, a new pw put in its place (same device, another
    // inode): the run that waited for the old file's lock writes the new one.
    scratch s;
    spit(s.path("pw"), "old:1\n");
    filelock held(s.path("pw"));
    ASSERT_TRUE(held.held());
    pid_t run = spawn({pwset_path(), "pw", "bob", "x"}, {.cwd = s.dir()});
    ASSERT_FALSE(await_other(s).empty()) << "the run never made its temp file";
    ASSERT_EQ(rename(s.path("pw").c_str(), s.path("pw.old").c_str()), 0);
    spit(s.path("pw"), "new:1\n");
    held.release();
    EXPECT_EQ(reap(run), 0);
    EXPECT_EQ(slurp(s.path("pw.old")), "old:1\n");
    EXPECT_EQ(slurp(s.path("pw")).substr(0, 7), "new:1\r\n");
    expect_bob_added(slurp(s.path("pw")), "new:1");
}

// Whether some process waits for the flock of the file now at path (a "->"
// line of /proc/locks on its inode), waiting up to 5 s for one to.
bool flock_awaited(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (long long until = now_ms() + 5000; now_ms() < until; usleep(1000)) {
        std::istringstream locks(slurp("/proc/locks"));
        for (std::string line; std::getline(locks, line);)
            if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
    }
    return false;
}

TEST(UpdateLock, AFileReplacedWhileItsRunWaitsIsOpenedAgainFiveTimesAtMost)
{
    // Each time the run waits for the lock of the file at pw, another file,
    // its lock held too, is renamed onto pw and the old one let go: replaced
    // four times, the run updates the fifth file; five times, it refuses.
    for (int replaced : {4, 5}) {
        std::string what = "replaced " + std::to_string(replaced) + " times";
        scratch s;
        spit(s.path("pw"), "v0:1\n");
        int held = open(s.path("pw").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        result r = pwset({"pw", "bob", "x"},
                         {.cwd = s.dir(), .started = [&](pid_t) {
                              for (int i = 1; i <= replaced; ++i) {
                                  ASSERT_TRUE(flock_awaited(s.path("pw")))
                                      << what << ": file " << i - 1;
                                  std::string next = s.path("next");
                                  spit(next, "v" + std::to_string(i) + ":1\n");
                                  int fd = open(next.c_str(), O_RDONLY | O_CLOEXEC);
                                  ASSERT_EQ(flock(fd, LOCK_EX), 0);
                                  ASSERT_EQ(rename(next.c_str(), s.path("pw").c_str()), 0);
                                  close(held);
                                  held = fd;
                              }
                              if (replaced == 4) {
                                  EXPECT_TRUE(flock_awaited(s.path("pw")));
                                  close(held);
                                  held = -1;
                              }
                          }});
        if (held >= 0)
            close(held);
        std::string last = "v" + std::to_string(replaced) + ":1";
        if (replaced == 4) {
            EXPECT_EQ(r.status, 0) << what << ": " << r.out << r.err;
            expect_bob_added(slurp(s.path("pw")), last);
        } else {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.out, "Could not open passwd file pw for reading.\n") << what;
            EXPECT_EQ(
                r.err,
                "pwset: it was replaced while this run waited for its lock, five times over\n")
                << what;
            EXPECT_EQ(slurp(s.path("pw")), last + "\n") << what;
        }
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << what;
    }
}

TEST(UpdateLock, AHolderOfTheOlderKindIsSeen)
{
    // A pwset of before the queue holds a datagram socket at the name, and
    // nothing else (made here without the lock's own code): a run must wait
    // for it, found sleeping between its tries, and go on once it is gone.
    int old = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = transaction::lock_name;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(old, reinterpret_cast<sockaddr*>(&a), len), 0);
    scratch s;
    spit(s.path("pw"), "a:1\n");
    pid_t run = spawn({pwset_path(), "pw", "bob", "x"}, {.cwd = s.dir()});
    // clock_nanosleep (230) or nanosleep (35): between two tries of the name.
    bool waiting = false;
    std::string syscall = "/proc/" + std::to_string(run) + "/syscall";
    for (long long until = now_ms() + 5000; !waiting && now_ms() < until;) {
        std::string now = slurp(syscall);
        waiting = now.rfind("230 ", 0) == 0 || now.rfind("35 ", 0) == 0;
        int st = 0;
        if (!waiting && waitpid(run, &st, WNOHANG) == run) {
            run = -1;
            break;
        }
        sched_yield();
    }
    EXPECT_TRUE(waiting) << "the run went on beside the holder";
    EXPECT_EQ(slurp(s.path("pw")), "a:1\n");
    close(old);
    if (run > 0) {
        EXPECT_EQ(reap(run), 0);
    }
}

// What a run at a terminal shows on standard error (a pseudo-terminal),
// with the lock held until the run has said it waits, if it does, and
// let_go(the run) lets it go.
std::string waiting_on_a_terminal(const scratch& s, const std::function<void(pid_t)>& let_go,
                                  const std::string& until)
{
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return "";
    }
    pid_t pid =
        spawn({pwset_path(), "pw", "bob", "x"}, {.cwd = s.dir(), .in_child = [slave, master] {
                                                     dup2(slave, 2);
                                                     close(master);
                                                 }});
    close(slave);
    std::string screen;
    if (!until.empty())
        (void)screen_until(master, screen, until);
    let_go(pid);
    EXPECT_EQ(reap(pid), 0) << screen;
    (void)screen_until(master, screen, ""); // all it shows
    close(master);
    return screen;
}

TEST(UpdateLock, AWaitAtATerminalSaysWhatItWaitsForOnce)
{
    // With how long it may wait: all of the schedule, 46.8 s.
    const std::string named =
        "pwset: waiting up to 46.8 s for another run to finish (the update lock)...\r\n";
    const std::string file =
        "pwset: waiting up to 46.8 s for another run to finish (the lock on pw)...\r\n";
    {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        holder h("", true);
        ASSERT_TRUE(h.held());
        EXPECT_EQ(waiting_on_a_terminal(
                      s, [&](pid_t) { h.end(SIGTERM); }, named),
                  named);
    }
    {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        filelock held(s.path("pw"));
        ASSERT_TRUE(held.held());
        EXPECT_EQ(waiting_on_a_terminal(
                      s, [&](pid_t) { held.release(); }, file),
                  file);
    }
    {
        // Both busy, one after the other: said once, for the first.
        scratch s;
        spit(s.path("pw"), "a:1\n");
        holder h("", true);
        ASSERT_TRUE(h.held());
        filelock held(s.path("pw"));
        ASSERT_TRUE(held.held());
        EXPECT_EQ(waiting_on_a_terminal(
                      s,
                      [&](pid_t run) {
                          h.end(SIGTERM);
                          EXPECT_TRUE(blocked_in(run, {SYS_flock}));
                          held.release();
                      },
                      named),
                  named);
    }
    {
        // The lock free: nothing said.
        scratch s;
        spit(s.path("pw"), "a:1\n");
        EXPECT_EQ(waiting_on_a_terminal(
                      s, [](pid_t) {}, ""),
                  "");
    }
    {
        // Not at a terminal: nothing said, however long the wait.
        scratch s;
        spit(s.path("pw"), "a:1\n");
        filelock held(s.path("pw"));
        ASSERT_TRUE(held.held());
        result r = pwset({"pw", "bob", "x"}, {.cwd = s.dir(), .started = [&](pid_t) {
                                                  EXPECT_FALSE(await_other(s).empty());
                                                  held.release();
                                              }});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST(UpdateLock, AHandOffFromAStandInOnTheQueuesNameIsRefused)
{
    // Someone listens on the queue's name before any holder does, and hands
    // the waiting run two sockets of its own: the run must go on waiting for
    // the real lock, held meanwhile by another.
    holder h;
    ASSERT_TRUE(h.held());
    int fake = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = std::string(transaction::lock_name) + "\\queue";
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(fake, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(fake, 8), 0);
    scratch s;
    spit(s.path("pw"), "a:1\n");
    pid_t run = spawn({pwset_path(), "pw", "bob", "x"}, {.cwd = s.dir()});
    pollfd p{fake, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the run never queued";
    int c = accept(fake, nullptr, nullptr);
    ASSERT_GE(c, 0);
    int fds[2] = {socket(AF_UNIX, SOCK_DGRAM, 0), socket(AF_UNIX, SOCK_STREAM, 0)};
    ASSERT_EQ(send_two(c, fds[0], fds[1]), 1);
    // Once the run has taken the hand-off from the socket, and waits again.
    int unread = 1;
    for (int i = 0; i < 500 && ioctl(c, SIOCOUTQ, &unread) == 0 && unread > 0; ++i)
        usleep(10000);
    EXPECT_EQ(unread, 0) << "the run never took the hand-off";
    EXPECT_TRUE(waits_for_lock(run));
    int st = 0;
    EXPECT_EQ(waitpid(run, &st, WNOHANG), 0) << "the run took a stand-in's sockets for the lock";
    EXPECT_EQ(slurp(s.path("pw")), "a:1\n");
    h.end(SIGKILL);
    EXPECT_EQ(reap(run), 0);
    expect_bob_added(slurp(s.path("pw")), "a:1");
    for (int fd : {c, fake, fds[0], fds[1]})
        close(fd);
}

TEST(UpdateLock, AnOlderPwsetsRunIsKeptWaitingByAQueuedHolder)
{
    holder h("", true);
    ASSERT_TRUE(h.held());
    // As an older pwset tries: the name alone.
    int fd = -1;
    EXPECT_EQ(platform::namedlock_try(transaction::lock_name, fd), EADDRINUSE);
    EXPECT_LT(fd, 0);
}

// A run that gets the lock at its first attempt.
void expect_prompt_run()
{
    scratch s;
    spit(s.path("pw"), "");
    long long t0 = now_ms();
    result r = pwset({"pw", "bob", "x"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(now_ms() - t0, 2000) << "the lock was not free";
}

TEST(UpdateLock, FreeLockIsTakenAtOnce)
{
    expect_prompt_run();
}

TEST(UpdateLock, KilledHolderDoesNotBlockTheNextRun)
{
    holder h;
    ASSERT_TRUE(h.held());
    h.end(SIGKILL);
    expect_prompt_run();
}

TEST(UpdateLock, RunInterruptedWhileHoldingItFreesItAndLeavesNoTempFile)
{
    // The password file's lock held elsewhere holds the run, with the
    // update lock held and the temp file made.
    scratch s;
    spit(s.path("pw"), "bob:x\n");
    filelock busy(s.path("pw"));
    ASSERT_TRUE(busy.held());
    result r = pwset({"pw", "bob", "x"}, {.cwd = s.dir(), .started = [&](pid_t pid) {
                                              EXPECT_NE(await_other(s), "") << "no temp file seen";
                                              kill(pid, SIGINT);
                                          }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Interrupted.\n");
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
    EXPECT_EQ(slurp(s.path("pw")), "bob:x\n");
    expect_prompt_run();
}

TEST(UpdateLock, EverySignalThatWouldEndTheRunActsLikeAnInterrupt)
{
    for (int sig : {SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                    SIGPWR, SIGXCPU, SIGRTMIN, SIGRTMAX}) {
        scratch s;
        spit(s.path("pw"), "bob:x\n");
        filelock busy(s.path("pw"));
        ASSERT_TRUE(busy.held());
        result r = pwset({"pw", "bob", "x"}, {.cwd = s.dir(), .started = [&](pid_t pid) {
                                                  EXPECT_NE(await_other(s), "") << sig;
                                                  kill(pid, sig);
                                              }});
        EXPECT_EQ(r.status, 1) << strsignal(sig);
        EXPECT_EQ(r.err, "Interrupted.\n") << strsignal(sig);
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << strsignal(sig);
        EXPECT_EQ(slurp(s.path("pw")), "bob:x\n");
    }
}

TEST(UpdateLock, BeforeTheLockIsAskedForASignalEndsTheRunAsAnyProgram)
{
    // Reading the password from a pipe, before any lock (the set form) or
    // with none to take (-n): no handler is set yet, and nothing is written.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pw", "bob"}, std::vector<std::string>{"-n", "bob"}}) {
        for (int sig : {SIGTERM, SIGINT}) {
            std::string what = args[0] + ", " + strsignal(sig);
            scratch s;
            spit(s.path("pw"), "bob:x\n");
            int in[2];
            ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
            result r = pwset(args, {.cwd = s.dir(),
                                    .in_child = [&] { dup2(in[0], 0); },
                                    .started =
                                        [&](pid_t pid) {
                                            EXPECT_TRUE(blocked_in(pid, {SYS_read})) << what;
                                            kill(pid, sig);
                                        }});
            close(in[0]);
            close(in[1]);
            EXPECT_EQ(r.status, 128 + sig) << what << ": " << r.out << r.err;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << what;
            EXPECT_EQ(slurp(s.path("pw")), "bob:x\n") << what;
        }
    }
}

TEST(UpdateLock, AHangupInheritedAsIgnoredStaysIgnored)
{
    // nohup: the run goes on through a hangup and completes.
    scratch s;
    spit(s.path("pw"), "bob:x\n");
    filelock busy(s.path("pw"));
    ASSERT_TRUE(busy.held());
    result r = pwset({"pw", "bob", "x"}, {.cwd = s.dir(),
                                          .in_child = [] { signal(SIGHUP, SIG_IGN); },
                                          .started =
                                              [&](pid_t pid) {
                                                  EXPECT_NE(await_other(s), "");
                                                  // Ignored, it is dropped as it is sent.
                                                  kill(pid, SIGHUP);
                                                  busy.release();
                                              }});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Changing password for user bob\n");
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
    EXPECT_TRUE(hash_matches("x", slurp(s.path("pw")).substr(4, 13)));
}

TEST(UpdateLock, InterruptWhileWaitingEndsTheRunTouchingNothing)
{
    holder h;
    ASSERT_TRUE(h.held());
    scratch s;
    spit(s.path("pw"), "bob:x\n");
    result r = pwset({"pw", "bob", "y"}, {.cwd = s.dir(), .started = [](pid_t pid) {
                                              EXPECT_TRUE(waits_for_lock(pid));
                                              kill(pid, SIGINT);
                                          }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Interrupted.\n");
    expect_untouched(s, "pw", "bob:x\n");
}

TEST(UpdateLock, PasswordIsOffTheCommandLineWhileTheRunWaits)
{
    scratch s;
    spit(s.path("pw"), "");
    // Longer than the eight characters the hash reads: every byte must go.
    const std::string secret = "visible?no-and-longer";
    std::string cmdline;
    {
        holder h;
        ASSERT_TRUE(h.held());
        pid_t pid = spawn({pwset_path(), "pw", "bob", secret}, {.cwd = s.dir()});
        EXPECT_TRUE(waits_for_lock(pid));
        cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
        h.end(SIGKILL);
        EXPECT_EQ(reap(pid), 0);
    }
    EXPECT_NE(cmdline.find("bob"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("visible"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("longer"), std::string::npos) << cmdline;
    auto bytes = slurp(s.path("pw"));
    EXPECT_TRUE(hash_matches(secret, bytes.substr(4, 13))) << bytes;
}

// Whether text is anywhere in the writable memory of process pid (but
// regions past 1 GiB: the sanitizers' shadow).
bool in_memory(pid_t pid, const std::string& text)
{
    std::string proc = "/proc/" + std::to_string(pid);
    std::istringstream maps(slurp(proc + "/maps"));
    int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0) << "its memory cannot be read";
    bool found = false;
    std::string bytes;
    for (std::string line; !found && std::getline(maps, line);) {
        unsigned long from = 0;
        unsigned long to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[1] != 'w' ||
            to - from > (1UL << 30))
            continue;
        bytes.resize(to - from);
        ssize_t n = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
        bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        found = bytes.find(text) != std::string::npos;
    }
    close(mem);
    return found;
}

TEST(UpdateLock, ABatchsPasswordsAreGoneFromItsMemoryWhileItWaits)
{
    // Hashed before the lock, by a slow method, or by many quick hashes on
    // threads: no password is kept while the run waits. Its users are (the
    // memory is read).
    struct batch {
        const char* method;
        int users;
    };
    for (const batch& b : {batch{"bcrypt", 2}, batch{"des", 2}, batch{"des", 3000}}) {
        std::string input;
        for (int i = 0; i < b.users; ++i)
            input += "b4tch-user" + std::to_string(i) + ":b4tch-secret" + std::to_string(i) + "\n";
        const std::string last = std::to_string(b.users - 1);
        scratch s;
        spit(s.path("pw"), "");
        holder h;
        ASSERT_TRUE(h.held());
        pid_t pid =
            spawn({pwset_path(), "-m", b.method, "-b", "pw"}, {.cwd = s.dir(), .input = input});
        EXPECT_TRUE(waits_for_lock(pid)) << b.method;
        EXPECT_TRUE(in_memory(pid, "b4tch-user" + last)) << b.method;
        for (const std::string& p : {std::string("b4tch-secret0\n"), "b4tch-secret" + last})
            EXPECT_FALSE(in_memory(pid, p)) << b.method << ": " << p << " kept";
        h.end(SIGKILL);
        EXPECT_EQ(reap(pid), 0) << b.method;
        EXPECT_EQ(crlf_lines(slurp(s.path("pw"))).size(), static_cast<std::size_t>(b.users));
    }
}

TEST(UpdateLock, RunsStartedTogetherLoseNoUpdate)
{
    scratch s;
    // Two users there already, whose passwords change; four new ones.
    std::vector<std::string> users{"old1", "new1", "old2", "new2", "new3", "new4"};
    spit(s.path("pw"), "old1:AAAAAAAAAAAAA\nold2:BBBBBBBBBBBBB\n");
    std::vector<pid_t> pids;
    for (auto& u : users)
        pids.push_back(spawn({pwset_path(), s.path("pw"), u, "pw-" + u}, {.cwd = s.dir()}));
    for (pid_t p : pids)
        EXPECT_EQ(reap(p), 0);
    std::map<std::string, int> want;
    for (auto& u : users)
        want[u] = 1;
    expect_entries(slurp(s.path("pw")), want);
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
}

// Runs pwset while another process holds the lock, and looks at it as it
// waits: look gets its pid.
void while_waiting(const std::function<void()>& in_child, const std::function<void(pid_t)>& look)
{
    holder h;
    ASSERT_TRUE(h.held());
    scratch s;
    spit(s.path("pw"), "a:1\n");
    chmod(s.dir().c_str(), 0777);
    chmod(s.path("pw").c_str(), 0666);
    pid_t pid = spawn({pwset_path(), "pw", "bob", "x"}, {.cwd = s.dir(), .in_child = in_child});
    EXPECT_TRUE(waits_for_lock(pid));
    look(pid);
    h.end(SIGKILL);
    EXPECT_EQ(reap(pid), 0);
}

TEST(UpdateLock, AClosedStandardErrorIsNullWhileTheRunWaits)
{
    while_waiting([] { close(2); },
                  [](pid_t pid) {
                      char to[64] = {};
                      std::string fd2 = "/proc/" + std::to_string(pid) + "/fd/2";
                      ASSERT_GT(readlink(fd2.c_str(), to, sizeof to - 1), 0);
                      EXPECT_STREQ(to, "/dev/null");
                  });
}

TEST(UpdateLock, AWaitingRunIsNotDumpable)
{
    // Run as another user, its /proc files would be that user's, and the
    // password readable in its memory, unless it is not dumpable.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as another user";
    while_waiting(
        [] {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(122);
        },
        [](pid_t pid) {
            struct stat st {};
            ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u) << "dumpable: its /proc files are the user's";
        });
}

TEST(UpdateLock, AnInterruptInheritedAsIgnoredIsStillCaughtWhileTheRunWaits)
{
    holder h;
    ASSERT_TRUE(h.held());
    scratch s;
    spit(s.path("pw"), "bob:x\n");
    result r = pwset({"pw", "bob", "y"}, {.cwd = s.dir(),
                                          .in_child = [] { signal(SIGINT, SIG_IGN); },
                                          .started =
                                              [](pid_t pid) {
                                                  EXPECT_TRUE(waits_for_lock(pid));
                                                  kill(pid, SIGINT);
                                              }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Interrupted.\n");
    expect_untouched(s, "pw", "bob:x\n");
}

TEST(UpdateLock, HundredsOfRunsAtOnceKeepEveryUpdateAndNoneGivesUp)
{
    scratch s;
    spit(s.path("pw"), "");
    expect_every_update(s, start_runs(s, 300));
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
}

} // namespace

namespace {

// bcrypt hashes at the default cost under two salts that share all but
// their last character: a probe set to their common part watches the checks
// of both, and never the run's own hashing under a fresh salt.
const std::string checked_salts = "$2y$05$abcdefghijklmnopqrstu";
std::string bcrypt_of(const std::string& pw, char last = 'u')
{
    crypt_data cd{};
    return crypt_rn(pw.c_str(), (checked_salts + last).c_str(), &cd, sizeof cd);
}

// The lines a probe logged that begin with what.
std::vector<std::string> logged(const std::string& path, const std::string& what)
{
    std::vector<std::string> v;
    struct stat st {};
    std::string all = stat(path.c_str(), &st) == 0 ? slurp(path) : "";
    for (std::size_t at = 0; at < all.size();) {
        std::size_t lf = all.find('\n', at);
        std::string line = all.substr(at, lf - at);
        if (line.rfind(what + " ", 0) == 0)
            v.push_back(line.substr(what.size() + 1));
        at = lf == std::string::npos ? all.size() : lf + 1;
    }
    return v;
}

// A run of pwset, its standard output read once it has ended; killed if a
// failed test leaves it held.
struct watched {
    pid_t pid = -1;
    int out = -1;
    int status = -1;
    std::string said;
    watched() = default;
    watched(const watched&) = delete;
    watched& operator=(const watched&) = delete;
    watched(watched&& o) noexcept : pid(std::exchange(o.pid, -1)), out(std::exchange(o.out, -1)) {}
    ~watched()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            (void)reap(pid);
        }
        if (out >= 0)
            close(out);
    }
    // Waits for it, if it is still running, and reads what it said.
    void end()
    {
        if (pid > 0)
            status = reap(std::exchange(pid, -1));
        char buf[512];
        for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
            said.append(buf, static_cast<std::size_t>(n));
        close(std::exchange(out, -1));
    }
};

// Runs in s whose checks of the hashes under checked_salts the probe holds,
// each until go(): the probe's log, its FIFO and the run's standard error
// beside s, gone with this.
class held_checks {
  public:
    explicit held_checks(const scratch& s) : s_(s)
    {
        if (mkfifo(fifo_.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make " + fifo_);
    }
    ~held_checks()
    {
        for (const std::string& p : {log_, err_, fifo_})
            std::remove(p.c_str());
    }
    held_checks(const held_checks&) = delete;
    held_checks& operator=(const held_checks&) = delete;

    watched start(const std::vector<std::string>& args, const std::string& input) const
    {
        std::vector<std::string> argv{pwset_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        watched w;
        std::string err = err_;
        w.pid = spawn(argv,
                      {.cwd = s_.dir(),
                       .input = input,
                       .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_LOG=" + log_,
                               "PROBE_CHECK=" + checked_salts, "PROBE_HOLD=" + fifo_},
                       .in_child =
                           [err] {
                               int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                               dup2(fd, 2);
                               close(fd);
                           }},
                      &w.out);
        return w;
    }
    // The hashes checked so far.
    std::vector<std::string> checks() const { return logged(log_, "check"); }
    // Waits (5 s at most) for the n-th check.
    bool checking(std::size_t n) const
    {
        for (long long until = now_ms() + 5000; now_ms() < until; sched_yield())
            if (checks().size() >= n)
                return true;
        return false;
    }
    // Lets the check held go on.
    void go() const
    {
        int fd = open(fifo_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "g", 1), 1);
        close(fd);
    }
    std::string err() const { return slurp(err_); }

  private:
    const scratch& s_;
    std::string log_ = s_.dir() + ".log";
    std::string err_ = s_.dir() + ".err";
    std::string fifo_ = s_.dir() + ".fifo";
};

} // namespace

TEST(UpdateLock, AHashFromTheFileIsCheckedWithNoLockHeldAfterRecovery)
{
    // The check is held in the probe, for as long as the test likes: all
    // that time the update lock and the file's lock are free, a run on
    // another file goes through, and the interrupted update that the file
    // carried was completed before it.
    NEEDS_PRELOAD();
    struct {
        std::vector<std::string> args;
        std::string input;
        std::string out;
    } forms[] = {
        {{"--ensure", "pw", "bob"}, "old-pw\n", "Password for user bob is already set.\n"},
        {{"--ensure", "-b", "pw"}, "bob:old-pw\n", "Password for user bob is already set.\n"},
        {{"-v", "pw", "bob"}, "old-pw\n", "Password for user bob correct.\n"},
    };
    for (const auto& f : forms) {
        const std::string& form = f.args[1];
        scratch s;
        spit(s.path("pw"), "a:1\nbob:" + bcrypt_of("old-pw") + "\n");
        spit(s.path("other.pw"), "");
        // Killed with its new content in place and its record still on.
        result killed =
            pwset({"pw", "carol", "x"},
                  {.cwd = s.dir(),
                   .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_KILL=before:removexattr:pw"}});
        ASSERT_EQ(killed.status, 128 + SIGKILL);
        const std::string completed = slurp(s.path("pw"));
        held_checks held(s);
        watched a = held.start(f.args, f.input);
        ASSERT_TRUE(held.checking(1)) << form << ": no check";
        int name = -1;
        EXPECT_EQ(platform::namedlock_try(transaction::lock_name, name), 0)
            << form << ": the update lock is held through the check";
        platform::namedlock_release(name);
        int fd = open(s.path("pw").c_str(), O_RDONLY);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0)
            << form << ": the file's lock is held through the check";
        close(fd);
        char record[512];
        EXPECT_LT(getxattr(s.path("pw").c_str(), "user.pwset.pending", record, sizeof record), 0)
            << form << ": checked before the interrupted update was completed";
        // An alarm ends it, should it be kept waiting.
        result b = pwset({"other.pw", "dave"},
                         {.cwd = s.dir(), .input = "x\n", .in_child = [] { alarm(10); }});
        EXPECT_EQ(b.status, 0) << form << b.err;
        EXPECT_EQ(b.out, "Adding user dave\n") << form;
        held.go();
        a.end();
        EXPECT_EQ(a.status, 0) << form;
        EXPECT_EQ(a.said, f.out) << form;
        EXPECT_EQ(slurp(s.path("pw")), completed) << form;
        EXPECT_EQ(held.checks(), std::vector<std::string>{bcrypt_of("old-pw")}) << form;
    }
}

TEST(UpdateLock, AnEntryChangedWhileItIsCheckedIsCheckedAgain)
{
    // bob's entry held the password when it was checked; by the time the
    // locks are taken again it is another hash, which is checked in turn,
    // and does not hold it: bob's password is set.
    NEEDS_PRELOAD();
    scratch s;
    spit(s.path("pw"), "bob:" + bcrypt_of("wanted") + "\n");
    held_checks held(s);
    watched a = held.start({"--ensure", "pw", "bob"}, "wanted\n");
    ASSERT_TRUE(held.checking(1));
    spit(s.path("pw"), "bob:" + bcrypt_of("other", '.') + "\n");
    held.go();
    ASSERT_TRUE(held.checking(2)) << "the changed entry was never checked";
    held.go();
    a.end();
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.said, "Changing password for user bob\n");
    EXPECT_EQ(held.checks(),
              (std::vector<std::string>{bcrypt_of("wanted"), bcrypt_of("other", '.')}));
    std::vector<std::string> lines = crlf_lines(slurp(s.path("pw")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(verifies("wanted", lines[0].substr(4))) << lines[0];
}

TEST(UpdateLock, AnEntryChangedUnderEveryCheckSpendsTheRunsOneSchedule)
{
    // Each time the locks are taken again the entry is another: the run
    // checks it under each of its sixteen tries, then gives up, writing
    // nothing.
    NEEDS_PRELOAD();
    scratch s;
    spit(s.path("pw"), "bob:" + bcrypt_of("one") + "\n");
    held_checks held(s);
    watched a = held.start({"--ensure", "pw", "bob"}, "wanted\n");
    std::string last;
    for (std::size_t n = 1; n <= 16; ++n) {
        ASSERT_TRUE(held.checking(n)) << "check " << n;
        last = "bob:" + bcrypt_of(n % 2 ? "two" : "one", n % 2 ? '.' : 'u') + "\n";
        spit(s.path("pw"), last);
        held.go();
    }
    // It ends, or checks a seventeenth time.
    int st = 0;
    for (long long until = now_ms() + 5000; now_ms() < until && held.checks().size() == 16;)
        if (waitpid(a.pid, &st, WNOHANG) == a.pid) {
            a.pid = -1;
            break;
        }
    ASSERT_EQ(a.pid, -1) << "it went on past its schedule";
    a.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    a.end();
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.said, "");
    // (A loaded machine may find the run's own hash slow, and say so first.)
    std::string err = held.err();
    std::size_t at = err.find("pwset: Cannot");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.substr(at),
              "pwset: Cannot create mutex semaphore: a user's entry changed under every check, "
              "through all 16 tries.\n");
    EXPECT_EQ(held.checks().size(), 16u);
    expect_untouched(s, "pw", last);
}

TEST(UpdateLock, AnEntryOfACostTheRunDoesNotUseIsReplacedUnchecked)
{
    // A site's own file holds bob at bcrypt's highest cost: a day and more
    // for one check. The run uses the default cost, so the entry needs a
    // change and is never checked (the probe fails any check of it at once,
    // and logs it).
    scratch s;
    const std::string costly = "$2y$31$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyzABCDE";
    spit(s.path("pw"), "a:1\nbob:" + costly + "\n");
    std::string log = s.dir() + ".log";
    options o{.cwd = s.dir(), .input = "new-pw\n"};
#ifndef PWSET_SANITIZE
    o.env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_LOG=" + log, "PROBE_CHECK=$2y$31$"};
#endif
    result r = pwset({"--ensure", "pw", "bob"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Changing password for user bob\n");
    EXPECT_EQ(logged(log, "check"), std::vector<std::string>{});
    std::vector<std::string> lines = crlf_lines(slurp(s.path("pw")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 11), "bob:$2y$05$") << lines[1];
    EXPECT_TRUE(verifies("new-pw", lines[1].substr(4)));
    std::remove(log.c_str());
}
