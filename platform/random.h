// Bytes from the kernel's random source.
#pragma once

#include <cstddef>

namespace platform {

// Fills n bytes at p; false if the source could not give them.
bool random_bytes(void* p, std::size_t n);

} // namespace platform
