#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

bool random_bytes(void* p, std::size_t n)
{
    auto* at = static_cast<unsigned char*>(p);
    while (n) {
        ssize_t got = ::getrandom(at, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace platform
