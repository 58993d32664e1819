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
    // A directory one may write but not read cannot be opened to flush; a
    // run there goes on as it always could.
    if (!d)
        return errno == EACCES;
    if (!fsyncall(d.get()) && errno != EINVAL)
        return false;
    return d.close();
}

} // namespace platform
