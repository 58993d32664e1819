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
    case EPERM: // some network file systems, and files of others without the right
    case EACCES:
        return recres::unsupported;
    default:
        return recres::failed;
    }
}

} // namespace

recres record_set(int fd, const std::string& value)
{
    if (::fsetxattr(fd, record_name, value.data(), value.size(), 0) == 0)
        return recres::ok;
    return failure();
}

recres record_get(int fd, std::string& value)
{
    char buf[4096 + 256];
    ssize_t n = ::fgetxattr(fd, record_name, buf, sizeof buf);
    if (n < 0)
        return failure();
    value.assign(buf, static_cast<std::size_t>(n));
    return recres::ok;
}

recres record_remove(int fd)
{
    if (::fremovexattr(fd, record_name) == 0)
        return recres::ok;
    return failure();
}

} // namespace platform
