// The header's implementation, inline, for the xxh3 files alone; XXH_VECTOR
// is chosen by the file that includes this.
#pragma once

#define XXH_INLINE_ALL
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "platform/xxh3.h"

static_assert(sizeof(XXH3_state_t) <= sizeof(platform::xxh3::state), "the state fits");
static_assert(alignof(platform::xxh3::state) % alignof(XXH3_state_t) == 0, "and is aligned");

namespace platform::xxh3 {

inline XXH3_state_t* of(state& s)
{
    return reinterpret_cast<XXH3_state_t*>(s.bytes);
}

} // namespace platform::xxh3
