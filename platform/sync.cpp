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

bool syncdir(const char* dir)
{
    ufd d(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d)
        return false;
    if (!fsyncall(d.get()) && errno != EINVAL)
        return false;
    return d.close();
}

} // namespace platform
