#include "platform/filelock.h"

#include <cerrno>
#include <sys/file.h>

namespace platform {

flockres filelock_try(int fd)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return flockres::taken;
        if (errno == EWOULDBLOCK)
            return flockres::busy;
        if (errno != EINTR)
            return flockres::unsupported;
    }
}

} // namespace platform
