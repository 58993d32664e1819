#include "platform/filecheck.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace platform {

namespace {

// File systems whose "regular files" are the kernel's own knobs and views:
// writing one changes a setting, reading one may never end.
bool pseudofs(int fd)
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case 0x62656570UL: // configfs
    case 0x65735543UL: // fusectl
        return true;
    default:
        return false;
    }
}

int openonce(const char* path, int flags)
{
    int fd;
    do
        fd = ::open(path, flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

openres openread(const char* path, int& fd)
{
    fd = openonce(path, O_RDONLY);
    if (fd < 0)
        return openres::open_failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || pseudofs(fd)) {
        ::close(fd);
        fd = -1;
        return openres::not_regular;
    }
    return openres::ok;
}

int createread(const char* path)
{
    return openonce(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

int reopenwrite(int fd, const char* path)
{
    char self[32];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int w = openonce(self, O_WRONLY);
    if (w >= 0 || errno != ENOENT)
        return w;
    // No /proc: by name, checked to be the file that was read.
    w = openonce(path, O_WRONLY);
    if (w < 0)
        return -1;
    struct stat a {};
    struct stat b {};
    if (::fstat(fd, &a) != 0 || ::fstat(w, &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
        ::close(w);
        errno = EXDEV;
        return -1;
    }
    return w;
}

} // namespace platform
