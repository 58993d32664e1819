// The operating system's random source.
#pragma once

#include <cstddef>

namespace platform {

// Fills buf with n bytes from the kernel's random source (getrandom).
// False if it cannot.
bool randombytes(void* buf, std::size_t n);

} // namespace platform
