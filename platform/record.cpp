#include "platform/record.h"

#include <cerrno>
#include <sys/xattr.h>

namespace platform {

namespace {

int failure()
{
    return errno == EPERM ? ENOTSUP : errno; // some network file systems refuse them so
}

} // namespace

int record_set(int fd, const char* name, const std::string& value)
{
    if (::fsetxattr(fd, name, value.data(), value.size(), 0) == 0)
        return 0;
    return failure();
}

int record_get(int fd, const char* name, std::string& value)
{
    // Asked for its size first, and again if it grew in between.
    for (int tries = 0; tries < 4; ++tries) {
        ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0)
            return failure();
        value.resize(static_cast<std::size_t>(size) + 1);
        ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return 0;
        }
        if (errno != ERANGE)
            return failure();
    }
    return failure(); // ERANGE: it keeps changing under us
}

int record_remove(int fd, const char* name)
{
    if (::fremovexattr(fd, name) == 0)
        return 0;
    return failure();
}

} // namespace platform
