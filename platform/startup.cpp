#include "platform/startup.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

int fill_std_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one, as the ones below it are
        // open by now.
        int n = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (n < 0)
            return errno;
        if (n != fd) {
            ::close(n);
            return EBADF;
        }
    }
    return 0;
}

void forbid_core_dumps()
{
    rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace platform
