#include "transaction/secret.h"

#include <cstring>

namespace tool {

void secret::append(const char* p, std::size_t n)
{
    if (s.size() + n > s.capacity()) {
        std::string t;
        t.reserve(2 * (s.size() + n));
        t.append(s);
        wipe();
        s.swap(t);
    }
    s.append(p, n);
}

void secret::wipe(std::string_view part)
{
    explicit_bzero(s.data() + (part.data() - s.data()), part.size());
}

void secret::wipe()
{
    if (s.capacity())
        explicit_bzero(s.data(), s.capacity());
    s.clear();
}

} // namespace tool
