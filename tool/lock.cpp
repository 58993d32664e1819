#include "tool/lock.h"

#include "platform/filelock.h"
#include "platform/namedlock.h"

#include <cerrno>
#include <ctime>

namespace tool {

int sem = -1;
unsigned long rc = 1;
unsigned long wt = 3000;

bool lock_schedule(const std::function<tried()>& attempt,
                   const std::function<void(unsigned long)>& pause)
{
    wt = 3000;
    rc = 1;
    for (int i = 0; rc != 0 && i < 16; ++i) {
        tried t = attempt();
        rc = t == tried::taken ? 0 : 1;
        if (t == tried::failed)
            return false;
        if (rc != 0)
            pause(wt);
        wt -= 10;
    }
    return rc == 0;
}

namespace {

void sleepms(unsigned long ms)
{
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace

bool update_lock_acquire(int& why)
{
    why = 0;
    return lock_schedule(
        [&why] {
            sem = platform::namedlock_try(lock_name);
            if (sem >= 0)
                return tried::taken;
            // Only a name in use means another run holds it.
            if (errno == EADDRINUSE)
                return tried::busy;
            why = errno;
            return tried::failed;
        },
        sleepms);
}

bool file_lock_acquire(int fd)
{
    return lock_schedule(
        [fd] {
            return platform::filelock_try(fd) == platform::flockres::busy ? tried::busy
                                                                          : tried::taken;
        },
        sleepms);
}

void update_lock_release()
{
    platform::namedlock_release(sem);
    sem = -1;
}

} // namespace tool
