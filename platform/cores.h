// The processors this process may run on.
#pragma once

#include <cstddef>

namespace platform {

// How many CPUs this process may run on (its affinity: what taskset or a
// container's cpuset leaves it), at least 1.
std::size_t usable_cores();

} // namespace platform
