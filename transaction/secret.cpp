/*
 * Grows a string by hand, so that a buffer it outgrows is wiped before it is freed.
 */
#include "transaction/secret.h"

#include <algorithm>
#include <cstring>

namespace transaction {

void secret::room(std::size_t n)
{
    if (s.size() + n > s.capacity()) {
        std::string t;
        t.reserve(std::max(2 * s.capacity(), s.size() + n));
        t.append(s);
        wipe();
        s.swap(t);
    }
}

void secret::append(const char* p, std::size_t n)
{
    room(n);
    s.append(p, n);
}

void secret::wipe(std::string_view part)
{
    // The offset of part reaches the same bytes through s, writable.
    explicit_bzero(s.data() + (part.data() - s.data()), part.size());
}

void secret::wipe()
{
    // The whole capacity, as a longer text may have left bytes past the size.
    if (s.capacity())
        explicit_bzero(s.data(), s.capacity());
    s.clear();
}

} // namespace transaction
