#include "platform/record.h"

#include <cerrno>
#include <sys/xattr.h>

namespace platform {

namespace {

recres failure()
{
    switch (errno) {
    case ENODATA:
        return recres::none;
    case ENOTSUP:
    case EPERM: // some network file systems refuse user attributes so
        return recres::unsupported;
    default:
        return recres::failed;
    }
}

} // namespace

recres record_set(int fd, const char* name, const std::string& value)
{
    if (::fsetxattr(fd, name, value.data(), value.size(), 0) == 0)
        return recres::ok;
    return failure();
}

recres record_get(int fd, const char* name, std::string& value)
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
            return recres::ok;
        }
        if (errno != ERANGE)
            return failure();
    }
    return failure(); // ERANGE: it keeps changing under us
}

recres record_remove(int fd, const char* name)
{
    if (::fremovexattr(fd, name) == 0)
        return recres::ok;
    return failure();
}

} // namespace platform
