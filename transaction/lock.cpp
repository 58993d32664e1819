#include "transaction/lock.h"

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/filelock.h"
#include "platform/namedlock.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace transaction {

namespace {

// The socket bound to the lock's name while this run holds it; -1 when not.
int held_lock = -1;

// The listening socket of the lock's queue, while this run holds the lock.
int queue_listener = -1;

} // namespace

bool lock_schedule(schedule& s, const std::function<tried()>& attempt,
                   const std::function<bool(unsigned long)>& pause)
{
    for (; !s.spent(); ++s.attempts, s.pause_ms -= 10) {
        tried t = attempt();
        if (t == tried::taken)
            return true;
        if (t == tried::failed)
            return false;
        if (s.waiting) {
            s.waiting();
            s.waiting = nullptr;
        }
        if (pause(s.pause_ms)) {
            ++s.attempts;
            s.pause_ms -= 10;
            return true;
        }
    }
    return false;
}

bool lock_schedule(const std::function<tried()>& attempt,
                   const std::function<bool(unsigned long)>& pause)
{
    schedule s;
    return lock_schedule(s, attempt, pause);
}

namespace {

// One try at the name; on success this run also opens the queue for the
// runs that will wait for it, unless it was handed the queue already.
tried try_name(int& why)
{
    int err = platform::namedlock_try(lock_name, held_lock);
    if (err == 0) {
        if (queue_listener < 0)
            queue_listener = platform::namedlock_listen(lock_name);
        return tried::taken;
    }
    // Only a name in use means another run holds it.
    if (err == EADDRINUSE)
        return tried::busy;
    why = err;
    return tried::failed;
}

// How long a waiter waits on its place in the queue before it tries the
// name again: the queue wakes it within a millisecond of a release, but the
// queue is anyone's to bind or to squat, so it is never the only way in.
constexpr long long queue_slice_ms = 100;

// One pause of the schedule, ended as soon as the lock is this run's: woken
// by its holder through the queue, or the name found free (the holder gone,
// or the queue's name held by someone who wakes nobody). A holder that never
// lets go is waited for the whole pause. Nothing a peer sends makes this run
// a holder: only its own bind of the name.
struct waiter {
    platform::ufd place; // in the holder's queue, kept from pause to pause
    long long left_queue_at = -1;

    bool pause(unsigned long ms, int& why)
    {
        long long until = platform::monotonic_ms() + static_cast<long long>(ms);
        for (long long left; (left = until - platform::monotonic_ms()) > 0;) {
            join_queue();
            if (place)
                wait_in_queue(left);
            else // no queue (a holder of an older pwset, or one letting go): look again shortly
                platform::sleep_ms(static_cast<unsigned long>(std::min(left, 10LL)));
            if (try_name(why) == tried::taken)
                return true;
        }
        return false;
    }

    // A place in the holder's queue, where there is none: a queue just left
    // (woken, or hung up on) is joined again only 10 ms on, so that one that
    // wakes for nothing cannot make this run spin.
    void join_queue()
    {
        if (!place && (left_queue_at < 0 || platform::monotonic_ms() - left_queue_at >= 10))
            place = platform::ufd(platform::namedlock_queue(lock_name));
    }

    // Waits in the queue for up to left ms (a slice of it at a time); woken
    // or hung up on, the place goes.
    void wait_in_queue(long long left)
    {
        int listener = -1;
        switch (platform::namedlock_wait(
            lock_name, place.get(), static_cast<int>(std::min(left, queue_slice_ms)), listener)) {
        case platform::waited::woken:
            // The queue that came with it is this run's to serve, or, if it
            // has one, goes.
            if (listener >= 0 && queue_listener < 0)
                queue_listener = listener;
            else if (listener >= 0)
                (void)platform::ufd(listener).close();
            [[fallthrough]];
        case platform::waited::hung_up:
            place = platform::ufd();
            left_queue_at = platform::monotonic_ms();
            break;
        case platform::waited::time_out:
            break;
        }
    }
};

// Waits for the file lock on fd in a thread of its own, blocked in flock,
// so that the pause ends the moment the holder lets go.
struct file_waiter {
    platform::flockwait w;

    bool pause(unsigned long ms) { return w.wait(static_cast<int>(ms)); }
};

} // namespace

int update_lock_acquire(schedule& s)
{
    int why = 0;
    waiter w;
    if (lock_schedule(
            s, [&why] { return try_name(why); },
            [&](unsigned long ms) { return w.pause(ms, why); }))
        return 0;
    return why ? why : ETIMEDOUT;
}

tried file_lock_try(int fd)
{
    // A file system without such locks lets the update lock do alone.
    return platform::filelock_try(fd) == EWOULDBLOCK ? tried::busy : tried::taken;
}

bool file_lock_wait(int fd, schedule& s)
{
    file_waiter w{platform::flockwait(fd)};
    return lock_schedule(
        s, [fd] { return file_lock_try(fd); }, [&](unsigned long ms) { return w.pause(ms); });
}

void file_lock_release(int fd)
{
    platform::filelock_release(fd);
}

void update_lock_release()
{
    // The name goes first, then the first waiter in the queue is woken and
    // handed the queue; it binds the name itself. With nobody waiting, the
    // queue goes too.
    platform::namedlock_release(held_lock);
    held_lock = -1;
    if (queue_listener >= 0) {
        (void)platform::namedlock_handoff(queue_listener);
        (void)platform::ufd(queue_listener).close();
    }
    queue_listener = -1;
}

} // namespace transaction
