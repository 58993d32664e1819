#include "harness.h"
#include "transaction/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace {

// Runs the schedule against a lock that is taken at the given attempt
// (1-based; 0: never) and returns the sleeps it made.
std::vector<unsigned long> sleeps_until(int free_at, int& attempts, bool& ok)
{
    std::vector<unsigned long> sleeps;
    attempts = 0;
    ok = tool::lock_schedule(
        [&] {
            ++attempts;
            return (free_at && attempts >= free_at) ? tool::tried::taken : tool::tried::busy;
        },
        [&](unsigned long ms) {
            sleeps.push_back(ms);
            return false;
        });
    return sleeps;
}

TEST(LockSchedule, FirstAttemptTakesAFreeLockWithoutSleeping)
{
    int attempts;
    bool ok;
    EXPECT_TRUE(sleeps_until(1, attempts, ok).empty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(attempts, 1);
}

TEST(LockSchedule, SleepsThreeThousandThenTwoNineNinetyAndTakesItAtTheThird)
{
    int attempts;
    bool ok;
    EXPECT_EQ(sleeps_until(3, attempts, ok), (std::vector<unsigned long>{3000, 2990}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(attempts, 3);
}

TEST(LockSchedule, GivesUpAfterSixteenAttemptsAndSleepsAfterEachOne)
{
    int attempts;
    bool ok;
    auto s = sleeps_until(0, attempts, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(attempts, 16);
    ASSERT_EQ(s.size(), 16u);
    for (std::size_t i = 0; i < s.size(); ++i)
        EXPECT_EQ(s[i], 3000 - 10 * i);
    EXPECT_EQ(s.back(), 2850u);
    EXPECT_EQ(std::accumulate(s.begin(), s.end(), 0UL), 46800u);
}

TEST(LockSchedule, WhatIsLeftOfItIsThePausesStillToCome)
{
    // What a run at a terminal says it may still wait.
    tool::schedule s;
    EXPECT_EQ(s.left_ms(), 46800u);
    std::vector<unsigned long> left;
    (void)tool::lock_schedule(
        s, [] { return tool::tried::busy; },
        [&](unsigned long) {
            left.push_back(s.left_ms());
            return false;
        });
    ASSERT_EQ(left.size(), 16u);
    EXPECT_EQ(left[0], 46800u); // asked before the first pause
    EXPECT_EQ(left[1], 46800u - 3000);
    EXPECT_EQ(left[15], 2850u);
    EXPECT_EQ(s.left_ms(), 0u);
}

TEST(LockSchedule, ALockThatCannotBeMadeEndsTheScheduleAtOnce)
{
    int attempts = 0;
    std::vector<unsigned long> sleeps;
    bool ok = tool::lock_schedule(
        [&] {
            ++attempts;
            return attempts == 2 ? tool::tried::failed : tool::tried::busy;
        },
        [&](unsigned long ms) {
            sleeps.push_back(ms);
            return false;
        });
    EXPECT_FALSE(ok);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(sleeps, std::vector<unsigned long>{3000});
}

TEST(LockSchedule, APauseThatEndsWithTheLockTakenEndsTheSchedule)
{
    // Let go during the third pause, and during the very last one.
    for (int at : {3, 16}) {
        int pauses = 0;
        int attempts = 0;
        bool ok = tool::lock_schedule(
            [&] {
                ++attempts;
                return tool::tried::busy;
            },
            [&](unsigned long) { return ++pauses == at; });
        EXPECT_TRUE(ok) << at;
        EXPECT_EQ(pauses, at);
        EXPECT_EQ(attempts, at);
    }
}

TEST(LockSchedule, TakenAtTheLastAttemptSucceeds)
{
    int attempts;
    bool ok;
    EXPECT_EQ(sleeps_until(16, attempts, ok).size(), 15u);
    EXPECT_TRUE(ok);
}

TEST(FileLock, AFileLockHeldForEverEndsTheScheduleWithoutIt)
{
    // Its last try and pause left: a lock that is never let go is given up
    // when the schedule is spent, as the update lock is.
    harness::scratch s;
    harness::spit(s.path("pw"), "");
    int holder = open(s.path("pw").c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    int fd = open(s.path("pw").c_str(), O_RDONLY);
    EXPECT_EQ(tool::file_lock_try(fd), tool::tried::busy);
    tool::schedule sched;
    sched.attempts = 15;
    sched.pause_ms = 3000 - 15 * 10;
    EXPECT_FALSE(tool::file_lock_wait(fd, sched));
    EXPECT_TRUE(sched.spent());
    // And one let go during the pause is taken there.
    tool::schedule again;
    again.attempts = 15;
    again.pause_ms = 200;
    std::thread letgo([holder] {
        // Once the wait blocks in the file lock.
        EXPECT_TRUE(harness::blocked_in(getpid(), {SYS_flock}));
        flock(holder, LOCK_UN);
    });
    EXPECT_TRUE(tool::file_lock_wait(fd, again));
    letgo.join();
    close(fd);
    close(holder);
}

} // namespace
