#include "platform/sync.h"

#include "platform/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool fsyncall(int fd)
{
    while (::fsync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

namespace {

bool flushdir(int d, int inside)
{
    ufd own(d);
    if (!own) {
        if (errno != EACCES)
            return false;
        // Unreadable: the name is made durable with everything else there.
        return ::syncfs(inside) == 0;
    }
    if (!fsyncall(own.get()) && errno != EINVAL)
        return false;
    return own.close();
}

} // namespace

bool syncdir(const char* dir, int inside)
{
    return flushdir(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC), inside);
}

bool syncdirfd(int dir, int inside)
{
    return flushdir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), inside);
}

} // namespace platform
