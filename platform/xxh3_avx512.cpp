// The bulk step in AVX512 code (this file is compiled with -mavx512f).
#if defined(__x86_64__)
#define XXH_VECTOR XXH_AVX512
#endif
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's own AVX-512 intrinsics trip its maybe-uninitialized warning.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "platform/xxh3_impl.h"

namespace platform::xxh3 {

void update_avx512(state& s, const void* p, std::size_t n)
{
#if defined(__x86_64__)
    static_assert(XXH_VECTOR == XXH_AVX512);
#endif
    (void)XXH3_128bits_update(of(s), p, n);
}

} // namespace platform::xxh3
