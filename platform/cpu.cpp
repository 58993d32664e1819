#include "platform/cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform {

namespace {

// The widest vector unit this program may use.
enum class unit { baseline, avx2, avx512 };

unit ask()
{
#if defined(__x86_64__)
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    __cpuid(0, a, b, c, d);
    if (a < 7)
        return unit::baseline;
    __cpuid(1, a, b, c, d);
    constexpr unsigned osxsave = 1u << 27;
    constexpr unsigned avx = 1u << 28;
    if ((c & (osxsave | avx)) != (osxsave | avx))
        return unit::baseline;
    // The system saves the vector registers: SSE and AVX state enabled
    // (and for AVX-512 the mask and upper ZMM state).
    unsigned lo = 0;
    unsigned hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u)
        return unit::baseline;
    __cpuid_count(7, 0, a, b, c, d);
    if ((b & (1u << 5)) == 0)
        return unit::baseline;
    bool f = (b & (1u << 16)) != 0;
    return f && (lo & 0xe6u) == 0xe6u ? unit::avx512 : unit::avx2;
#else
    return unit::baseline;
#endif
}

unit widest()
{
    static const unit u = ask();
    return u;
}

} // namespace

bool avx2()
{
    return widest() != unit::baseline;
}

bool avx512()
{
    return widest() == unit::avx512;
}

} // namespace platform
