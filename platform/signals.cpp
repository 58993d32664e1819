#include "platform/signals.h"

#include "platform/tty.h"

#include <unistd.h>

namespace platform {

namespace {

// The signals whose default action ends the process and that come from
// outside it. The ones a fault of the program raises (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep their effect, but give the
// terminal its echo back first.
constexpr int fixed[] = {SIGINT,    SIGHUP,  SIGTERM, SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                         SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXCPU};

template <class F> void each_caught(F f)
{
    for (int sig : fixed)
        f(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        f(sig);
}

constexpr int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction before_fault[NSIG];

// The terminal first; then the signal has the effect it had before (its
// default, or a sanitizer's report): raised again when another process
// sent it, met again on return when a fault raised it.
void faulted(int sig, siginfo_t* info, void*)
{
    platform::tty_restore();
    (void)sigaction(sig, &before_fault[sig], nullptr);
    if (info->si_code <= 0)
        (void)raise(sig);
}

sigset_t caughtset()
{
    sigset_t s;
    sigemptyset(&s);
    each_caught([&](int sig) { sigaddset(&s, sig); });
    return s;
}

} // namespace

void catch_outside_signals(void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_mask = caughtset();
    // One call each: set, and put one inherited as ignored back as it was.
    // Held meanwhile, so that none arriving in between is caught; one held
    // while ignored again is dropped.
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &sa.sa_mask, &old_mask);
    each_caught([&](int sig) {
        struct sigaction old {};
        if (sigaction(sig, &sa, &old) == 0 && sig != SIGINT && old.sa_handler == SIG_IGN)
            (void)sigaction(sig, &old, nullptr);
    });
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

void restore_tty_on_faults()
{
    struct sigaction fa {};
    fa.sa_sigaction = faulted;
    fa.sa_flags = SA_SIGINFO | SA_NODEFER;
    for (int sig : faults)
        (void)sigaction(sig, &fa, &before_fault[sig]);
}

void ignore_broken_outputs()
{
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
}

outside_signals_held::outside_signals_held()
{
    sigset_t s = caughtset();
    sigprocmask(SIG_BLOCK, &s, &old_);
}

outside_signals_held::~outside_signals_held()
{
    sigprocmask(SIG_SETMASK, &old_, nullptr);
}

void quit_now(int status)
{
    ::_exit(status);
}

} // namespace platform
