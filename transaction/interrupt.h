// The interrupt handler, which takes this run's temp file away.
#pragma once

#include <csignal>

namespace tool {

// Installs `interrupted` for SIGINT, and for every other signal that would
// end the process from outside (SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM,
// the real-time signals...) unless it was inherited as ignored (nohup).
// Ignores SIGPIPE and SIGXFSZ, so that a closed output or a file-size limit
// shows up as a failed write instead of ending the run half-way.
void install_interrupts();

// Writes "Interrupted.\n" to standard error, gives the terminal its echo
// back, removes this run's temp file (platform::tempfile::remove_live), and
// ends the process with status 1. Async-signal-safe.
void interrupted(int);

// Holds back the signals that run `interrupted` for as long as it lives;
// one that arrives meanwhile takes effect when it ends.
class hold_interrupts {
  public:
    hold_interrupts();
    ~hold_interrupts();
    hold_interrupts(const hold_interrupts&) = delete;
    hold_interrupts& operator=(const hold_interrupts&) = delete;

  private:
    sigset_t old_;
};

} // namespace tool
