#include "platform/filecopy.h"

#include "platform/fd.h"
#include "platform/sync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Copies by reading and writing, from the given offset on: 0 or an errno.
int copyplain(int src, int dst, off_t& off, off_t size)
{
    char buf[64 * 1024];
    while (off < size) {
        ssize_t n = no_eintr([&] { return ::pread(src, buf, sizeof buf, off); });
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO; // the source shrank under us
        for (ssize_t done = 0; done < n;) {
            ssize_t w = no_eintr([&] { return ::pwrite(dst, buf + done, n - done, off + done); });
            if (w < 0)
                return errno;
            if (w == 0)
                return EIO;
            done += w;
        }
        off += n;
    }
    return 0;
}

int copyall(int src, int dst, off_t size)
{
    // Let the kernel copy where it can; fall back to plain reads and writes
    // where it cannot (other file systems, older kernels, seccomp filters).
    off_t off = 0;
    while (off < size) {
        off_t in = off;
        off_t out = off;
        ssize_t n = no_eintr([&] { return ::copy_file_range(src, &in, dst, &out, size - off, 0); });
        if (n > 0) {
            off += n;
            continue;
        }
        if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
            errno == EPERM || errno == EBADF)
            break;
        return errno;
    }
    return copyplain(src, dst, off, size);
}

// Makes sure the blocks for size bytes exist before any is overwritten: the
// ones beyond the target's end, and, where it has holes, all of them. A file
// system that cannot reserve goes on without.
int reserve(int dst, off_t size)
{
    struct stat st {};
    if (int err = stat_fd(dst, st))
        return err;
    off_t from = st.st_blocks * 512 >= st.st_size ? st.st_size : 0;
    if (size <= from)
        return 0;
    if (no_eintr([&] { return ::fallocate(dst, FALLOC_FL_KEEP_SIZE, from, size - from); }) == 0)
        return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV ? 0 : errno;
}

} // namespace

int filecopy(int src, int dst)
{
    struct stat st {};
    if (int err = stat_fd(src, st))
        return err;
    if (int err = reserve(dst, st.st_size))
        return err;
    // New content first, then the cut: until the copy is complete, a target
    // that grows keeps its old tail rather than losing it.
    if (int err = copyall(src, dst, st.st_size))
        return err;
    if (no_eintr([&] { return ::ftruncate(dst, st.st_size); }) != 0)
        return errno;
    return fsyncall(dst);
}

int filecut(int dst, off_t size)
{
    struct stat st {};
    if (int err = stat_fd(dst, st))
        return err;
    if (size < 0 || size >= st.st_size)
        return EINVAL;
    if (no_eintr([&] { return ::ftruncate(dst, size); }) != 0)
        return errno;
    return fsyncall(dst);
}

} // namespace platform
