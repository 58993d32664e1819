#include "platform/filelock.h"
#include "platform/fd.h"

#include "platform/clock.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace platform {

int filelock_try(int fd)
{
    return no_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 ? 0 : errno;
}

void filelock_release(int fd)
{
    (void)no_eintr([&] { return ::flock(fd, LOCK_UN); });
}

struct flockwait::state {
    ufd dup; // shares fd's open file, and so its lock
    std::mutex m;
    std::condition_variable cv;
    bool over = false; // flock returned
    bool had = false;  // with the lock
};

bool flockwait::start()
{
    tried_ = true;
    auto s = std::make_shared<state>();
    s->dup = ufd(::fcntl(fd_, F_DUPFD_CLOEXEC, 3));
    if (!s->dup)
        return false;
    // The thread takes no signal: they stay the main thread's.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        blocked_ = std::thread([s] {
            int r = no_eintr([&] { return ::flock(s->dup.get(), LOCK_EX); });
            std::lock_guard<std::mutex> l(s->m);
            s->over = true;
            s->had = r == 0;
            s->cv.notify_one();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the schedule's plain pauses, then.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!blocked_.joinable())
        return false;
    s_ = std::move(s);
    return true;
}

bool flockwait::wait(int ms)
{
    if (!s_ && (tried_ || !start())) {
        sleep_ms(static_cast<unsigned long>(ms));
        return false;
    }
    std::unique_lock<std::mutex> l(s_->m);
    if (!s_->cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return s_->over; }))
        return false;
    bool had = s_->had;
    l.unlock();
    blocked_.join();
    s_.reset();
    return had;
}

flockwait::~flockwait()
{
    // Still blocked: it stays, with what it shares, until the process ends;
    // the run is giving up and ends soon.
    if (blocked_.joinable())
        blocked_.detach();
}

} // namespace platform
