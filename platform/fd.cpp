/*
 * Thin wrappers over system calls on descriptors and names, which report failure through errno
 * values or false and throw nothing themselves.
 */
#include "platform/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/uio.h>

namespace platform {

int ufd::close()
{
    if (fd_ < 0)
        return 0;
    int r = ::close(fd_);
    // Cleared whatever close returned, so that a later call or the destructor cannot close a
    // number the process has since reused.
    fd_ = -1;
    return r == 0 || errno == EINTR ? 0 : errno;
}

off_t next_hole(int fd, off_t from)
{
    off_t hole = ::lseek(fd, from, SEEK_HOLE);
    int err = errno;
    (void)::lseek(fd, from, SEEK_SET);
    // The seek back may overwrite errno, which must still tell why the first seek failed.
    errno = err;
    return hole;
}

bool name_exists(const char* path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

int stat_fd(int fd, struct stat& st)
{
    return ::fstat(fd, &st) == 0 ? 0 : errno;
}

int remove_if_still(int dir, const char* name, int fd)
{
    struct stat mine {};
    struct stat now {};
    if (::fstat(fd, &mine) != 0 || ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno; // ENOENT: gone already
    // The name may have passed to another file since fd was opened; while fd is open, its inode
    // number cannot be reused, so a match is the same file.
    if (!same_file(now, mine))
        return ENOENT; // no longer its name: nothing of its own to remove
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0;
}

bool on_tmpfs(int fd)
{
    struct statfs sf {};
    return ::fstatfs(fd, &sf) == 0 && sf.f_type == TMPFS_MAGIC;
}

bool is_terminal(int fd)
{
    return ::isatty(fd) == 1;
}

int writeall(int fd, std::initializer_list<std::string_view> pieces)
{
    constexpr int most = 16;
    iovec v[most];
    int n = 0;
    for (std::string_view p : pieces)
        if (n < most && !p.empty())
            v[n++] = {const_cast<char*>(p.data()), p.size()};
    iovec* at = v;
    while (n) {
        // One piece in a plain write, several in one call.
        ssize_t w = no_eintr(
            [&] { return n == 1 ? ::write(fd, at->iov_base, at->iov_len) : ::writev(fd, at, n); });
        if (w < 0)
            return errno;
        if (w == 0)
            return EIO;
        auto left = static_cast<std::size_t>(w);
        // Steps past the pieces written whole, then trims the one cut short: with pieces of 5 and
        // 7 bytes and 8 written, the first is dropped and the second resumes at offset 3 with 4
        // bytes left.
        while (n && left >= at->iov_len) {
            left -= at->iov_len;
            ++at;
            --n;
        }
        if (n) {
            at->iov_base = static_cast<char*>(at->iov_base) + left;
            at->iov_len -= left;
        }
    }
    return 0;
}

} // namespace platform
