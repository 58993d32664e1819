/*
 * Ends an interrupted run without leaving its temporary file behind. install_interrupts routes the
 * caught signals to interrupted, which unlinks the file that tn names. remove_temp and keep_temp
 * clear tn, so that a later signal deletes nothing.
 */
#include "tool/interrupt.h"

#include <cerrno>
#include <unistd.h>

namespace tool {

std::atomic<const char*> tn{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "the handler reads tn");

namespace {

constexpr int caught[] = {SIGINT, SIGHUP, SIGTERM};

sigset_t caughtset()
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : caught)
        sigaddset(&s, sig);
    return s;
}

} // namespace

void interrupted(int)
{
    static const char msg[] = "Interrupted.\n";
    ssize_t r = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
    if (const char* t = tn.load())
        ::unlink(t);
    ::_exit(1);
}

void install_interrupts()
{
    struct sigaction sa {};
    sa.sa_handler = interrupted;
    // All three signals are blocked while the handler runs, so a second one cannot cut in between
    // the message and the unlink.
    sa.sa_mask = caughtset();
    for (int sig : caught) {
        struct sigaction old {};
        if (sig != SIGINT && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        (void)sigaction(sig, &sa, nullptr); // cannot fail for these signals
    }
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
}

hold_interrupts::hold_interrupts()
{
    sigset_t s = caughtset();
    sigprocmask(SIG_BLOCK, &s, &old_);
}

hold_interrupts::~hold_interrupts()
{
    sigprocmask(SIG_SETMASK, &old_, nullptr);
}

bool remove_temp()
{
    // Held so that the handler cannot run between the unlink and the clearing of tn, when the name
    // may already be another file's.
    hold_interrupts h;
    const char* t = tn.load();
    bool ok = !t || ::unlink(t) == 0 || errno == ENOENT;
    tn.store(nullptr);
    return ok;
}

void keep_temp()
{
    tn.store(nullptr);
}

} // namespace tool
