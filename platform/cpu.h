// What the processor offers the vector code, asked once, when first needed,
// and only that: on a virtual machine each question is a trip to the
// hypervisor (some 5 µs here), and the compiler's own probe asks a dozen at
// every start.
#pragma once

namespace platform {

// Whether the processor and the system (which must save its registers) give
// this program AVX2.
bool avx2();

// Whether they give it AVX-512 Foundation (the 512-bit registers and the
// mask registers saved by the system too).
bool avx512();

} // namespace platform
