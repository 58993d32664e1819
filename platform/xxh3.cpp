// The baseline build (SSE2 on x86-64): reset, digest, and the choice of the
// bulk step.
#include "platform/cpu.h"
#include "platform/xxh3_impl.h"

namespace platform::xxh3 {

void reset(state& s)
{
    (void)XXH3_128bits_reset(of(s));
}

void update_sse2(state& s, const void* p, std::size_t n)
{
    (void)XXH3_128bits_update(of(s), p, n);
}

void update(state& s, const void* p, std::size_t n)
{
#if defined(__x86_64__)
    if (avx512())
        return update_avx512(s, p, n);
    if (avx2())
        return update_avx2(s, p, n);
#endif
    update_sse2(s, p, n);
}

void digest(const state& s, std::uint64_t& high, std::uint64_t& low)
{
    XXH128_hash_t h = XXH3_128bits_digest(of(const_cast<state&>(s)));
    high = h.high64;
    low = h.low64;
}

unsigned version()
{
    return XXH_versionNumber();
}

} // namespace platform::xxh3
