#include "platform/cores.h"

#include <sched.h>
#include <unistd.h>

namespace platform {

std::size_t usable_cores()
{
    cpu_set_t set;
    // More CPUs than a set holds: the online ones, then.
    long n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                           : ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

} // namespace platform
