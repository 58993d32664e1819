// Reading a secret from a terminal: echo off while it is typed, and back on
// however the run ends.
#pragma once

#include "platform/fd.h"

#include <csignal>
#include <cstddef>
#include <string>

namespace platform {

// The controlling terminal, open for reading and writing (not made the
// controlling terminal of anything); not open if there is none.
ufd open_tty();

// Writes prompt to the terminal tty (a descriptor open on it for reading and
// writing) with echo turned off, reads one line into line (its line end not
// kept; of a longer line only the first `most` characters) and turns echo
// back on. 0; ENODATA at the end of input (nothing was typed but it);
// or the errno of the call that failed (ENOTTY: tty is no terminal).
int tty_ask(int tty, const char* prompt, std::string& line, std::size_t most);

// Turns echo off on the terminal tty until tty_restore (for input that is
// not prompted for line by line). False if tty is no terminal.
bool tty_quiet(int tty);

// While it lives (when catching), a job-control stop (Ctrl-Z) first gives
// the terminal whose echo is off its settings back, so that the shell is not
// typed at blind, and once the run is continued turns echo off again; a
// prompt of tty_ask then asks again. A stop the run was started with ignored
// stays ignored.
class stops_caught {
  public:
    explicit stops_caught(bool catching);
    ~stops_caught();
    stops_caught(const stops_caught&) = delete;
    stops_caught& operator=(const stops_caught&) = delete;

  private:
    static constexpr int sigs[3] = {SIGTSTP, SIGTTIN, SIGTTOU};
    struct sigaction old_[3]{};
    bool had_[3] = {};
};

// Gives the terminal its echo back if tty_ask or tty_quiet has it off, and
// ends the line of a prompt still waiting there. Async-signal-safe: the
// signal handlers call it.
void tty_restore();

// Whether fd is a terminal that shows a control character typed at it (a
// Ctrl-C as "^C"). Async-signal-safe.
bool tty_echoes_controls(int fd);

} // namespace platform
