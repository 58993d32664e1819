#include "platform/tmpname.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr unsigned long names = 100000000; // eight decimal digits
constexpr int tries = 10000;

} // namespace

int tmpcreate(char (&name)[tmpname_size])
{
    // Start somewhere that differs between processes and between runs, so
    // that runs in one directory rarely have to skip names.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return tmpcreate_from(name, static_cast<unsigned long>(getpid()) * 2654435761UL +
                                    static_cast<unsigned long>(ts.tv_nsec) +
                                    static_cast<unsigned long>(ts.tv_sec));
}

int tmpcreate_from(char (&name)[tmpname_size], unsigned long start)
{
    unsigned long n = start % names;
    for (int i = 0; i < tries; ++i, n = (n + 1) % names) {
        (void)std::snprintf(name, sizeof name, "./%08lu.tmp", n); // always fits
        int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR)
                continue;
            return -1;
        }
        // The mode given to open, less the umask, is never more than 0600;
        // this gives the owner back what a strict umask took. Where the file
        // system has no modes to set, the file is no less private for it.
        (void)::fchmod(fd, 0600);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

std::string current_dir()
{
    std::string d(PATH_MAX, '\0');
    if (!::getcwd(d.data(), d.size()))
        return ".";
    d.resize(std::strlen(d.c_str()));
    return d;
}

} // namespace platform
