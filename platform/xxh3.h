// XXH3-128 built from the library's header into pwset (no shared libxxhash
// to load at every start), its bulk step compiled once for each vector unit
// and chosen by what the processor offers (platform::avx2, avx512).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::xxh3 {

// The state of one sum, as the header's XXH3_state_t (64-byte aligned).
struct alignas(64) state {
    unsigned char bytes[576];
};

void reset(state& s);
// Adds n bytes at p, with the widest vector code this processor runs.
void update(state& s, const void* p, std::size_t n);
void digest(const state& s, std::uint64_t& high, std::uint64_t& low);
// The header's version, as XXH_versionNumber gives it (0.8.1: 801).
unsigned version();

// The bulk step for one vector unit, each usable only where the processor
// has it (for the tests, which hold each to the others).
void update_sse2(state& s, const void* p, std::size_t n);
void update_avx2(state& s, const void* p, std::size_t n);
void update_avx512(state& s, const void* p, std::size_t n);

} // namespace platform::xxh3
