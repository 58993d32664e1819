// Reading a secret from a terminal: echo off while it is typed, and back on
// however the run ends.
#pragma once

#include <string>

namespace platform {

// Writes prompt to the terminal tty (a descriptor open on it for reading and
// writing) with echo turned off, reads one line into line (its line end not
// kept) and turns echo back on. False at the end of input or on an error.
bool tty_ask(int tty, const char* prompt, std::string& line);

// Gives the terminal its echo back if tty_ask has it off. Async-signal-safe:
// the interrupt handler calls it.
void tty_restore();

} // namespace platform
