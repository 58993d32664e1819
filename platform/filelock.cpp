#include "platform/filelock.h"
#include "platform/fd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

flockres filelock_try(int fd)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return flockres::taken;
        if (errno == EWOULDBLOCK)
            return flockres::busy;
        if (errno != EINTR)
            return flockres::unsupported;
    }
}

void filelock_release(int fd)
{
    while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
    }
}

struct flockwait::state {
    int dup = -1;           // shares fd's open file, and so its lock
    int done[2] = {-1, -1}; // written to once the lock is had
    pthread_t thread{};
    state* next = nullptr; // among the abandoned
};

namespace {

// The states of threads still blocked when their wait was given up: kept
// here, not lost, until the process ends.
flockwait::state* abandoned = nullptr;

} // namespace

namespace {

void* blockinflock(void* p)
{
    auto* s = static_cast<flockwait::state*>(p);
    int r = no_eintr([&] { return ::flock(s->dup, LOCK_EX); });
    char byte = r == 0 ? 'y' : 'n';
    (void)!::write(s->done[1], &byte, 1);
    return nullptr;
}

} // namespace

flockwait::flockwait(flockwait&& o) noexcept : fd_(o.fd_), s_(o.s_)
{
    o.s_ = nullptr;
}

bool flockwait::wait(int ms)
{
    if (!s_) {
        s_ = new state;
        s_->dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
        if (s_->dup < 0 || ::pipe2(s_->done, O_CLOEXEC) != 0) {
            (void)::poll(nullptr, 0, ms);
            return false;
        }
        // The thread takes no signal: they stay the main thread's.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        int r = pthread_create(&s_->thread, nullptr, blockinflock, s_);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (r != 0) {
            ::close(s_->done[1]);
            s_->done[1] = -1;
            (void)::poll(nullptr, 0, ms);
            return false;
        }
    }
    if (s_->done[1] < 0) {
        (void)::poll(nullptr, 0, ms); // no thread: the schedule's plain pause
        return false;
    }
    pollfd p{s_->done[0], POLLIN, 0};
    int r = no_eintr([&] { return ::poll(&p, 1, ms); });
    if (r <= 0)
        return false;
    char byte = 'n';
    (void)!::read(s_->done[0], &byte, 1);
    pthread_join(s_->thread, nullptr);
    ::close(s_->done[1]);
    s_->done[1] = -1;
    return byte == 'y';
}

flockwait::~flockwait()
{
    if (!s_)
        return;
    if (s_->done[1] >= 0 && s_->dup >= 0) {
        // Still blocked: it stays, with what it uses, until the process
        // ends; the run is giving up and ends soon.
        pthread_detach(s_->thread);
        s_->next = abandoned;
        abandoned = s_;
        return;
    }
    if (s_->dup >= 0)
        ::close(s_->dup);
    if (s_->done[0] >= 0)
        ::close(s_->done[0]);
    if (s_->done[1] >= 0)
        ::close(s_->done[1]);
    delete s_;
}

} // namespace platform
