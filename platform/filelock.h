// An advisory lock on the password file itself, which every process that
// reaches the same file shares, whatever its network or mount namespace.
#pragma once

#include <memory>
#include <thread>

namespace platform {

// Tries once, without blocking, to take an exclusive lock on the open file
// fd (read-only is enough). It lasts until every descriptor of that open
// file is closed. 0 once taken; EWOULDBLOCK while another process holds it;
// another errno where the file system has no such locks (ENOLCK,
// EOPNOTSUPP...).
int filelock_try(int fd);

// Lets the lock on fd go before fd is closed.
void filelock_release(int fd);

} // namespace platform

namespace platform {

// Waits for the lock on fd: a thread of its own (started at the first wait)
// blocks in flock on a duplicate of fd, which shares its lock, so that a
// wait ends the moment the holder lets go, however it ends. If the lock is
// never had, the thread is left blocked until the process ends, and what it
// uses with it.
class flockwait {
  public:
    explicit flockwait(int fd) : fd_(fd) {}
    ~flockwait();
    flockwait(flockwait&& o) noexcept = default;
    flockwait(const flockwait&) = delete;
    flockwait& operator=(const flockwait&) = delete;
    flockwait& operator=(flockwait&&) = delete;

    // True if the lock is this process's within ms milliseconds.
    bool wait(int ms);

    struct state; // what the thread and the waiter share

  private:
    bool start();

    int fd_;
    std::shared_ptr<state> s_;
    std::thread blocked_;
    bool tried_ = false; // a thread was started, or could not be
};

} // namespace platform
