#include "platform/filecopy.h"

#include "platform/sync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Copies by reading and writing, from the given offset on.
bool copyplain(int src, int dst, off_t& off, off_t size)
{
    char buf[64 * 1024];
    while (off < size) {
        ssize_t n = ::pread(src, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // the source shrank under us
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(dst, buf + done, n - done, off + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = EIO;
                return false;
            }
            done += w;
        }
        off += n;
    }
    return true;
}

bool copyall(int src, int dst, off_t size)
{
    // Let the kernel copy where it can; fall back to plain reads and writes
    // where it cannot (other file systems, older kernels, seccomp filters).
    off_t off = 0;
    while (off < size) {
        off_t in = off;
        off_t out = off;
        ssize_t n = ::copy_file_range(src, &in, dst, &out, size - off, 0);
        if (n > 0) {
            off += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
            errno == EPERM || errno == EBADF)
            break;
        return false;
    }
    return copyplain(src, dst, off, size);
}

// Makes sure the blocks for size bytes exist before any is overwritten: the
// ones beyond the target's end, and, where it has holes, all of them. A file
// system that cannot reserve goes on without.
bool reserve(int dst, off_t size)
{
    struct stat st {};
    if (::fstat(dst, &st) != 0)
        return false;
    off_t from = st.st_blocks * 512 >= st.st_size ? st.st_size : 0;
    if (size <= from)
        return true;
    for (;;) {
        if (::fallocate(dst, FALLOC_FL_KEEP_SIZE, from, size - from) == 0)
            return true;
        if (errno == EINTR)
            continue;
        return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV;
    }
}

} // namespace

bool filecopy(int src, int dst)
{
    struct stat st {};
    if (::fstat(src, &st) != 0)
        return false;
    if (!reserve(dst, st.st_size))
        return false;
    // New content first, then the cut: until the copy is complete, a target
    // that grows keeps its old tail rather than losing it.
    if (!copyall(src, dst, st.st_size))
        return false;
    while (::ftruncate(dst, st.st_size) != 0)
        if (errno != EINTR)
            return false;
    return fsyncall(dst);
}

} // namespace platform
