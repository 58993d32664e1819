// The interrupt handler and the temporary-file name it cleans up.
#pragma once

#include <atomic>
#include <csignal>

namespace tool {

// The temporary file of this run while it exists and this run may delete
// it; null otherwise. Set and cleared only while interrupts are held, so the
// handler never deletes a file this run did not create or no longer owns.
extern std::atomic<const char*> temp_name;

// Installs `interrupted` for SIGINT, and for every other signal that would
// end the process from outside (SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM,
// the real-time signals...) unless it was inherited as ignored (nohup).
// Ignores SIGPIPE and SIGXFSZ, so that a closed output or a file-size limit
// shows up as a failed write instead of ending the run half-way.
void install_interrupts();

// Writes "Interrupted.\n" to standard error, gives the terminal its echo
// back, deletes the temporary file if temp_name is set, and ends the process with
// status 1. Async-signal-safe.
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

// Deletes the temporary file named by temp_name, if any, and clears temp_name. False if
// the file is still there.
bool remove_temp();

// Clears temp_name and leaves the file in place (it holds what must not be lost).
void keep_temp();

} // namespace tool
