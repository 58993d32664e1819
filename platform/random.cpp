/*
 * Calls getrandom until the buffer is full or a call fails, since one call may return fewer bytes.
 */
#include "platform/random.h"

#include "platform/fd.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

int random_bytes(void* p, std::size_t n)
{
    auto* at = static_cast<unsigned char*>(p);
    while (n) {
        ssize_t got = no_eintr([&] { return ::getrandom(at, n, 0); });
        if (got < 0)
            return errno;
        // Zero bytes would leave n unchanged and could loop forever.
        if (got == 0)
            return EIO;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return 0;
}

} // namespace platform
