// The update lock: one system-wide lock that keeps whole runs apart, taken
// with a fixed schedule of retries.
#pragma once

#include <functional>

namespace tool {

// The name every run uses.
inline constexpr const char* lock_name = "\\sem32\\mabrek";

// What one attempt found.
enum class tried {
    taken,
    busy,   // another run holds the lock
    failed, // the lock cannot be made at all: waiting would not help
};

// The retries a run may spend in all, on both locks and on every restart:
// at most 16 attempts; after each busy one a pause, starting at 3000 ms and
// going down by 10 after every attempt (3000, 2990, ..., 2850: 46.8 s in
// all).
struct schedule {
    int attempts = 0;
    unsigned long pause_ms = 3000;
    // Told once, before the first pause for a lock (then cleared).
    std::function<void()> waiting;
    bool spent() const { return attempts >= 16; }
    // The pauses still to come, in milliseconds: the longest the rest of
    // the schedule may wait.
    unsigned long left_ms() const
    {
        unsigned long ms = 0;
        for (int a = attempts; a < 16; ++a)
            ms += pause_ms - 10 * static_cast<unsigned long>(a - attempts);
        return ms;
    }
};

// Goes on with schedule s: attempts until the lock is taken or the schedule
// is spent. A pause ends early, with the lock taken, when it returns true:
// as soon as the holder lets go. A failed attempt ends the schedule at once.
bool lock_schedule(schedule& s, const std::function<tried()>& attempt,
                   const std::function<bool(unsigned long)>& pause);
// The same on a schedule of its own.
bool lock_schedule(const std::function<tried()>& attempt,
                   const std::function<bool(unsigned long)>& pause);

// Takes the real lock on that schedule, each pause spent in the holder's
// queue (see platform/namedlock.h). When it was not taken, why is 0 if
// another run held it throughout, else the errno that kept it from being
// made (no Unix sockets may be made here, say).
bool update_lock_acquire(int& why, schedule& s);
inline bool update_lock_acquire(int& why)
{
    schedule s;
    return update_lock_acquire(why, s);
}
// Hands the lock to the first run waiting for it, or frees it.
void update_lock_release();

// The advisory lock on the open password file fd: it keeps runs apart that
// do not share the named lock (other network namespaces: containers,
// sandboxed services). Tried once without waiting: taken, or busy (then
// waited for with file_lock_wait, never while the named lock is held, since
// anyone who can read the file can hold it). Taken also where the file
// system has no such locks: the named lock alone serves there. Held until
// fd is closed or file_lock_release.
tried file_lock_try(int fd);
// Waits for it on schedule s; false if the schedule is spent first.
bool file_lock_wait(int fd, schedule& s);
void file_lock_release(int fd);
// Tried, then waited for on a schedule of its own (for a run that holds no
// other lock).
inline bool file_lock_acquire(int fd)
{
    schedule s;
    return file_lock_try(fd) == tried::taken || file_lock_wait(fd, s);
}

} // namespace tool
