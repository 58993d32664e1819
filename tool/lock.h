// The update lock: one system-wide lock that keeps whole runs apart, taken
// with a fixed schedule of retries.
#pragma once

#include <functional>

namespace tool {

// The name every run uses.
inline constexpr const char* lock_name = "\\sem32\\mabrek";

// The socket bound to the lock's name while this run holds it; -1 when not.
extern int held_lock;

// What one attempt found.
enum class tried {
    taken,
    busy,   // another run holds the lock
    failed, // the lock cannot be made at all: waiting would not help
};

// At most 16 attempts; after each busy one a pause, starting at 3000 ms and
// going down by 10 after every attempt (3000, 2990, ..., 2850:
// 46.8 s in all). A pause ends early, with the lock taken, when it returns
// true: as soon as the holder lets go. A failed attempt ends the schedule
// at once.
bool lock_schedule(const std::function<tried()>& attempt,
                   const std::function<bool(unsigned long)>& pause);

// Takes the real lock on that schedule, each pause spent in the holder's
// queue (see platform/namedlock.h). When it was not taken, why is 0 if
// another run held it throughout, else the errno that kept it from being
// made (no Unix sockets may be made here, say).
bool update_lock_acquire(int& why);
// Hands the lock to the first run waiting for it, or frees it.
void update_lock_release();

// Takes the advisory lock on the open password file fd on the same
// schedule: it keeps runs apart that do not share the named lock (other
// network namespaces: containers, sandboxed services). Always taken after
// the named lock, so runs cannot wait for each other in a circle. True also
// where the file system has no such locks: the named lock alone serves
// there. Held until fd is closed.
bool file_lock_acquire(int fd);

} // namespace tool
