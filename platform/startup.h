// What a run puts right before it does anything else, whatever state its
// parent left the process in.
#pragma once

namespace platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the run opens later can land there and receive its messages.
// 0, or the errno of the one that could not be filled.
int fill_std_fds();

// Keeps the process's memory, which holds the clear-text password, out of
// core files and away from other processes of the same user (ptrace).
void forbid_core_dumps();

} // namespace platform
