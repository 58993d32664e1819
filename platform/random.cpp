#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

bool randombytes(void* buf, std::size_t n)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (n) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace platform
