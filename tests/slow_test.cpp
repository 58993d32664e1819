// The full give-up of a run that never gets the update lock: 46.8 s of
// sleeping on the real clock.
#include "harness.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace harness;

TEST(UpdateLockSlow, GivesUpAfterSixteenAttemptsTouchingNothing)
{
    int out = -1;
    pid_t h = spawn({HOLD_LOCK_BIN}, {}, &out);
    ASSERT_TRUE(await(out, "held"));
    scratch s;
    spit(s.path("pw"), "bob:x\n");
    long long t0 = now_ms();
    result r = pwset({"pw", "bob", "y"}, {.cwd = s.dir()});
    long long took = now_ms() - t0;
    kill(h, SIGKILL);
    reap(h);
    close(out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot create mutex semaphore.\n");
    EXPECT_GE(took, 46800);
    EXPECT_LT(took, 46800 + 3000);
    expect_untouched(s, "pw", "bob:x\n");
}
