/*
 * Decides whether AVX2 code may run by asking CPUID and then XGETBV, in an order where each answer
 * permits the next question; other architectures get false.
 */
#include "platform/cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform {

namespace {

bool ask_avx2()
{
#if defined(__x86_64__)
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    __cpuid(0, a, b, c, d);
    if (a < 7)
        return false;
    __cpuid(1, a, b, c, d);
    constexpr unsigned osxsave = 1u << 27;
    constexpr unsigned avx = 1u << 28;
    if ((c & (osxsave | avx)) != (osxsave | avx))
        return false;
    // The system saves the vector registers: SSE and AVX state enabled.
    unsigned lo = 0;
    unsigned hi = 0;
    // Without the osxsave bit tested above, this instruction would fault.
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u)
        return false;
    // Leaf 7 exists only if leaf 0 reported at least 7.
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 5)) != 0;
#else
    return false;
#endif
}

} // namespace

bool avx2()
{
    static const bool yes = ask_avx2();
    return yes;
}

} // namespace platform
