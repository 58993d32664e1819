/*
 * Turns readings of the kernel's clocks into plain numbers and sleeps for a given time, keeping no
 * state between calls.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace platform {

long long monotonic_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

double monotonic_s()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double thread_cpu_s()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void sleep_ms(unsigned long ms)
{
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left back into t, so a retry after a signal sleeps only the
    // rest; 1500 ms starts as 1 s and 500000000 ns.
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace platform
