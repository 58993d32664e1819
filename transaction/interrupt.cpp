#include "transaction/interrupt.h"

#include "platform/fd.h"
#include "platform/signals.h"
#include "platform/tempfile.h"
#include "platform/tty.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace tool {

namespace {

// Standard error's last line has no end yet (a progress line at a terminal).
std::atomic<bool> unended{false};

} // namespace

void line_unended(bool on)
{
    unended = on;
}

void interrupted(int sig)
{
    // "Interrupted." on a line of its own: after a prompt (ended by
    // tty_restore), a progress line, or the "^C" the terminal showed.
    bool mid_line = unended || (sig == SIGINT && platform::tty_echoes_controls(STDERR_FILENO));
    platform::tty_restore();
    (void)platform::writeall(STDERR_FILENO, {mid_line ? "\n" : "", "Interrupted.\n"});
    platform::tempfile::remove_live();
    platform::quit_now(1);
}

void install_interrupts(bool at_terminal)
{
    // What is set stays set to the end of the run.
    static bool caught = false;
    static bool faults = false;
    if (!caught)
        platform::catch_outside_signals(interrupted);
    caught = true;
    if (at_terminal && !faults)
        platform::restore_tty_on_faults();
    faults = faults || at_terminal;
}

} // namespace tool
