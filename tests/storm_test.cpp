// Runs on a large password file ended at random moments, by SIGINT and by
// SIGKILL: the password file is never left mixed by an interrupt, and a kill
// that falls inside the copy back leaves the complete new content in the
// temp file.
#include "harness.h"

#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <unistd.h>

using namespace harness;

namespace {

constexpr int runs = 40;

const rewrite_fixture& big()
{
    static const rewrite_fixture f = middle_entry(1200000, "storm"); // about 30 MB
    return f;
}

// How long one whole run takes here, in microseconds.
long long run_time(const scratch& s)
{
    spit(s.path("pw"), big().before);
    long long t0 = now_ms();
    result r = pwset({"pw", "bob", "storm"}, {.cwd = s.dir()});
    long long took = now_ms() - t0;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_new(slurp(s.path("pw")), big()));
    return took * 1000;
}

// A run on a fresh copy of the big file, sent sig after delay microseconds.
result signalled_run(const scratch& s, int sig, long long delay)
{
    spit(s.path("pw"), big().before);
    return pwset({"pw", "bob", "storm"}, {.cwd = s.dir(), .started = [&](pid_t pid) {
                                              usleep(static_cast<useconds_t>(delay));
                                              kill(pid, sig);
                                          }});
}

TEST(Storm, InterruptsAtRandomMomentsNeverLeaveAMix)
{
    scratch s;
    long long whole = run_time(s);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<long long> when(0, whole * 6 / 5);
    int old_content = 0;
    int new_content = 0;
    int completed = 0;
    int early = 0;
    for (int i = 0; i < runs; ++i) {
        long long delay = when(rng);
        result r = signalled_run(s, SIGINT, delay);
        std::string after = slurp(s.path("pw"));
        bool fresh = is_new(after, big());
        ASSERT_TRUE(fresh || after == big().before)
            << "run " << i << " at " << delay << " us: mixed";
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << "run " << i;
        if (r.status == 0) {
            EXPECT_TRUE(fresh);
            EXPECT_EQ(r.err, "");
            ++completed;
        } else if (r.status == 128 + SIGINT) {
            // Arrived before the program had set up its handler, so before
            // it had done anything.
            EXPECT_FALSE(fresh) << "run " << i;
            ++early;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Interrupted.\n") << "run " << i;
        }
        (fresh ? new_content : old_content)++;
    }
    std::printf("SIGINT storm, %d runs of %lld ms: %d old content (%d ended before the handler "
                "was set up), %d new content (%d reported done, %d interrupted during the copy "
                "back and ended after it)\n",
                runs, whole / 1000, old_content, early, new_content, completed,
                new_content - completed);
}

TEST(Storm, KillsAtRandomMomentsLeaveOldNewOrARecoverableTemp)
{
    scratch s;
    long long whole = run_time(s);
    std::mt19937 rng(54321);
    std::uniform_int_distribution<long long> when(0, whole * 6 / 5);
    int old_content = 0;
    int new_content = 0;
    int recoverable = 0;
    for (int i = 0; i < runs; ++i) {
        for (auto& n : s.names())
            std::remove(s.path(n).c_str());
        signalled_run(s, SIGKILL, when(rng));
        std::string after = slurp(s.path("pw"));
        if (after == big().before) {
            ++old_content;
        } else if (is_new(after, big())) {
            ++new_content;
        } else {
            // Killed inside the copy back: the temp file has it all.
            std::vector<std::string> names = s.names();
            ASSERT_EQ(names.size(), 2u) << "run " << i << ": mixed and no temp file";
            ASSERT_TRUE(std::regex_match(names[0], std::regex("[0-9]{8}\\.tmp")));
            EXPECT_TRUE(is_new(slurp(s.path(names[0])), big())) << "run " << i;
            ++recoverable;
        }
    }
    std::printf("SIGKILL storm, %d runs of %lld ms: %d old content, %d new content, %d mixed with "
                "the new content in the temp file\n",
                runs, whole / 1000, old_content, new_content, recoverable);
}

} // namespace
