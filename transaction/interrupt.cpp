/*
 * Ties the signals that end a run from outside to a handler that cleans up first.
 */
#include "transaction/interrupt.h"

#include "platform/fd.h"
#include "platform/signals.h"
#include "platform/tempfile.h"
#include "platform/tty.h"

#include <unistd.h>

namespace tool {

void interrupted(int)
{
    (void)platform::writeall(STDERR_FILENO, {"Interrupted.\n"});
    // Both cleanups come before quit_now, which ends the process.
    platform::tty_restore();
    platform::tempfile::remove_live();
    platform::quit_now(1);
}

void install_interrupts()
{
    platform::catch_outside_signals(interrupted);
}

} // namespace tool
