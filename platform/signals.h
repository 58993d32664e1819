// The signals that would end a run from outside: caught, held back while a
// step must not be cut short, and the way out of a handler.
#pragma once

#include <csignal>

namespace platform {

// Installs handler for SIGINT, and for every other signal that would end
// the process from outside (SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM, the
// real-time signals...) unless it was inherited as ignored (nohup).
void catch_outside_signals(void (*handler)(int));

// The signals a fault of the program raises (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep their effect, but give the terminal
// its echo back first (tty_restore).
void restore_tty_on_faults();

// Ignores SIGPIPE and SIGXFSZ, so that a closed output or a file-size limit
// shows up as a failed write instead of ending the run half-way.
void ignore_broken_outputs();

// Holds back the signals that run the handler for as long as it lives; one
// that arrives meanwhile takes effect when it ends.
class outside_signals_held {
  public:
    outside_signals_held();
    ~outside_signals_held();
    outside_signals_held(const outside_signals_held&) = delete;
    outside_signals_held& operator=(const outside_signals_held&) = delete;

  private:
    sigset_t old_;
};

// Ends the process at once with status, from a handler too.
[[noreturn]] void quit_now(int status);

} // namespace platform
