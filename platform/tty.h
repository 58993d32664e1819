// Reading a secret from a terminal: echo off while it is typed, and back on
// however the run ends.
#pragma once

#include "platform/fd.h"

#include <cstddef>
#include <string>

namespace platform {

// The controlling terminal, open for reading and writing (not made the
// controlling terminal of anything); not open if there is none.
ufd open_tty();

// Writes prompt to the terminal tty (a descriptor open on it for reading and
// writing) with echo turned off, reads one line into line (its line end not
// kept; of a longer line only the first `most` characters) and turns echo
// back on. False at the end of input (errno 0) or on an error (errno says
// which).
bool tty_ask(int tty, const char* prompt, std::string& line, std::size_t most);

// Turns echo off on the terminal tty until tty_restore (for input that is
// not prompted for line by line). False if tty is no terminal.
bool tty_quiet(int tty);

// Gives the terminal its echo back if tty_ask or tty_quiet has it off, and
// ends the line of a prompt still waiting there. Async-signal-safe: the
// signal handlers call it.
void tty_restore();

// Whether fd is a terminal that shows a control character typed at it (a
// Ctrl-C as "^C"). Async-signal-safe.
bool tty_echoes_controls(int fd);

} // namespace platform
