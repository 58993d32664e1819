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
    platform::tty_restore();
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
