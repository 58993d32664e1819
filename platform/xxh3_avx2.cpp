// The bulk step in AVX2 code (this file is compiled with -mavx2).
#if defined(__x86_64__)
#define XXH_VECTOR XXH_AVX2
#endif
#include "platform/xxh3_impl.h"

namespace platform::xxh3 {

void update_avx2(state& s, const void* p, std::size_t n)
{
#if defined(__x86_64__)
    static_assert(XXH_VECTOR == XXH_AVX2);
#endif
    (void)XXH3_128bits_update(of(s), p, n);
}

} // namespace platform::xxh3
