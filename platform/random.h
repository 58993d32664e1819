// Bytes from the kernel's random source.
#pragma once

#include <cstddef>

namespace platform {

// Fills n bytes at p: 0, or the errno of the source's failure.
int random_bytes(void* p, std::size_t n);

} // namespace platform
