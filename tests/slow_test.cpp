// The full give-up of a run that never gets the update lock, or the
// password file's: 46.8 s of sleeping on the real clock (the runs side by
// side).
#include "harness.h"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace harness;

TEST(UpdateLockSlow, GivesUpAfterSixteenAttemptsTouchingNothingAndSaysWhatHeldIt)
{
    int out = -1;
    pid_t h = spawn({HOLD_LOCK_BIN}, {}, &out);
    ASSERT_TRUE(await(out, "held"));
    // The classic run, a form with options, and a run of another network
    // namespace (a lock of its own) whose password file's lock is held.
    scratch classic;
    scratch optioned;
    scratch file;
    for (const scratch* s : {&classic, &optioned, &file})
        spit(s->path("pw"), "bob:x\n");
    filelock held(file.path("pw"));
    ASSERT_TRUE(held.held());
    result rc;
    result ro;
    result rf;
    long long tc = 0;
    long long to = 0;
    long long tf = 0;
    auto timed = [](result& r, long long& took, const std::vector<std::string>& args,
                    const options& o) {
        long long t0 = now_ms();
        r = pwset(args, o);
        took = now_ms() - t0;
    };
    std::thread a(timed, std::ref(rc), std::ref(tc), std::vector<std::string>{"pw", "bob", "y"},
                  options{.cwd = classic.dir()});
    std::thread b(timed, std::ref(ro), std::ref(to), std::vector<std::string>{"-D", "pw", "bob"},
                  options{.cwd = optioned.dir()});
    std::thread c(timed, std::ref(rf), std::ref(tf), std::vector<std::string>{"-D", "pw", "bob"},
                  options{.cwd = file.dir(), .in_child = [] {
                              if (!own_network())
                                  _exit(99);
                          }});
    a.join();
    b.join();
    c.join();
    kill(h, SIGKILL);
    reap(h);
    close(out);
    // The lock, the time and the way to find the holder.
    const std::string held_for = "held the update lock for 4[6-9]\\.[0-9] s \\(ss -xap \\| grep "
                                 "sem32 shows which\\)";
    EXPECT_EQ(rc.status, 1);
    EXPECT_EQ(rc.out, "Cannot create mutex semaphore.\n");
    EXPECT_TRUE(std::regex_match(rc.err, std::regex("pwset: another run " + held_for + "\n")))
        << rc.err;
    EXPECT_EQ(ro.status, 1);
    EXPECT_EQ(ro.out, "");
    EXPECT_TRUE(std::regex_match(
        ro.err,
        std::regex("pwset: Cannot create mutex semaphore: another run " + held_for + ".\n")))
        << ro.err;
    EXPECT_EQ(rf.status, 1) << rf.err;
    EXPECT_TRUE(std::regex_match(
        rf.err, std::regex("pwset: Cannot create mutex semaphore: another process held the lock "
                           "on pw for 4[6-9]\\.[0-9] s \\(lslocks shows which\\)\\.\n")))
        << rf.err;
    for (long long took : {tc, to, tf}) {
        EXPECT_GE(took, 46800);
        EXPECT_LT(took, 46800 + 3000);
    }
    expect_untouched(classic, "pw", "bob:x\n");
    expect_untouched(optioned, "pw", "bob:x\n");
    expect_untouched(file, "pw", "bob:x\n");
}
