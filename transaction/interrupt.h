// The interrupt handler, which takes this run's temp file away.
#pragma once

#include "platform/signals.h"

namespace tool {

// Installs `interrupted` for the signals that would end the run from
// outside (platform::catch_outside_signals), once: before the run first
// asks for the update lock (from then on it may hold something to undo)
// or, with at_terminal, turns a terminal's echo off (and then the signals
// of a fault give the echo back too). A run that does neither is ended by
// such a signal as any program is, before it has touched anything.
void install_interrupts(bool at_terminal = false);

// Gives the terminal its echo back, writes "Interrupted.\n" to standard
// error on a line of its own, removes this run's temp file
// (platform::tempfile::remove_live), and ends the process with status 1.
// Async-signal-safe.
void interrupted(int sig);

// Tells the handler that standard error's last line is not ended (on), or
// is again.
void line_unended(bool on);

// Holds back the signals that run `interrupted` for as long as it lives;
// one that arrives meanwhile takes effect when it ends.
using hold_interrupts = platform::outside_signals_held;

} // namespace tool
