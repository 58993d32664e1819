#include "platform/fd.h"

#include <cerrno>

namespace platform {

bool ufd::close()
{
    if (fd_ < 0)
        return true;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 || errno == EINTR;
}

} // namespace platform
