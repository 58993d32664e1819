#include "tool/lock.h"

#include "platform/fd.h"
#include "platform/filelock.h"
#include "platform/namedlock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace tool {

int held_lock = -1;

namespace {

// The listening socket of the lock's queue, while this run holds the lock.
int queue_listener = -1;

} // namespace

bool lock_schedule(const std::function<tried()>& attempt,
                   const std::function<bool(unsigned long)>& pause)
{
    unsigned long pause_ms = 3000;
    for (int i = 0; i < 16; ++i, pause_ms -= 10) {
        tried t = attempt();
        if (t == tried::taken)
            return true;
        if (t == tried::failed || pause(pause_ms))
            return t != tried::failed;
    }
    return false;
}

namespace {

long long now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleepms(unsigned long ms)
{
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// One try at the name; on success this run also opens the queue for the
// runs that will wait for it.
tried try_name(int& why)
{
    held_lock = platform::namedlock_try(lock_name);
    if (held_lock >= 0) {
        queue_listener = platform::namedlock_listen(lock_name);
        return tried::taken;
    }
    // Only a name in use means another run holds it.
    if (errno == EADDRINUSE)
        return tried::busy;
    why = errno;
    return tried::failed;
}

// One pause of the schedule, ended as soon as the lock is this run's: handed
// over by its holder in the queue, or taken once the holder is gone. A
// holder that never lets go is waited for the whole pause.
struct waiter {
    platform::ufd place; // in the holder's queue, kept from pause to pause

    bool pause(unsigned long ms, int& why)
    {
        long long until = now_ms() + static_cast<long long>(ms);
        for (long long left; (left = until - now_ms()) > 0;) {
            if (!place)
                place = platform::ufd(platform::namedlock_queue(lock_name));
            if (!place) {
                // No queue (a holder of an older pwset, or one letting go):
                // look again shortly.
                sleepms(static_cast<unsigned long>(std::min(left, 10LL)));
                if (try_name(why) == tried::taken)
                    return true;
                continue;
            }
            int lock = -1;
            int listener = -1;
            switch (platform::namedlock_wait(lock_name, place.get(), static_cast<int>(left), lock,
                                             listener)) {
            case platform::waited::handed:
                held_lock = lock;
                queue_listener = listener;
                return true;
            case platform::waited::hung_up:
                place = platform::ufd();
                if (try_name(why) == tried::taken)
                    return true;
                break;
            case platform::waited::time_out:
                break;
            }
        }
        return false;
    }
};

// Waits for the file lock on fd in a thread of its own, blocked in flock,
// so that the pause ends the moment the holder lets go.
struct file_waiter {
    platform::flockwait w;

    bool pause(unsigned long ms) { return w.wait(static_cast<int>(ms)); }
};

} // namespace

bool update_lock_acquire(int& why)
{
    why = 0;
    waiter w;
    return lock_schedule([&why] { return try_name(why); },
                         [&](unsigned long ms) { return w.pause(ms, why); });
}

bool file_lock_acquire(int fd)
{
    file_waiter w{platform::flockwait(fd)};
    return lock_schedule(
        [fd] {
            return platform::filelock_try(fd) == platform::flockres::busy ? tried::busy
                                                                          : tried::taken;
        },
        [&](unsigned long ms) { return w.pause(ms); });
}

void update_lock_release()
{
    // The next waiter in the queue gets the lock as it is: the sockets it is
    // handed stay open there when this run closes its own. With nobody
    // waiting, the queue goes first, so that a run arriving meanwhile finds
    // no queue and takes the free name.
    if (held_lock >= 0 && queue_listener >= 0)
        (void)platform::namedlock_handoff(held_lock, queue_listener);
    if (queue_listener >= 0)
        ::close(queue_listener);
    platform::namedlock_release(held_lock);
    queue_listener = -1;
    held_lock = -1;
}

} // namespace tool
