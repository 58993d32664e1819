/*
 * Directory flushes open the directory afresh and hand the descriptor to one helper, which owns it
 * and returns 0 or an errno.
 */
#include "platform/sync.h"

#include "platform/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

int fsyncall(int fd)
{
    return no_eintr([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

namespace {

// d may be a failed open's -1; errno must then still be that open's.
int flushdir(int d, int inside)
{
    ufd own(d);
    if (!own) {
        if (errno != EACCES)
            return errno;
        // Unreadable: the name is made durable with everything else there.
        return ::syncfs(inside) == 0 ? 0 : errno;
    }
    if (int err = fsyncall(own.get()); err != 0 && err != EINVAL)
        return err;
    return own.close();
}

} // namespace

int syncdir(const char* dir, int inside)
{
    return flushdir(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC), inside);
}

int syncdirfd(int dir, int inside)
{
    // fsync fails on an O_PATH descriptor, so "." is reopened through it for reading.
    return flushdir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), inside);
}

} // namespace platform
