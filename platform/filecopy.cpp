#include "platform/filecopy.h"

#include "platform/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Copies by reading and writing, from the given offsets on.
bool copyplain(int src, int dst, off_t& off, off_t size)
{
    std::vector<char> buf(std::size_t{128} * 1024);
    while (off < size) {
        ssize_t n = ::pread(src, buf.data(), buf.size(), off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // the source shrank under us
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(dst, buf.data() + done, n - done, off + done);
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

} // namespace

copyres filecopy(int src, const char* path)
{
    struct stat st {};
    if (::fstat(src, &st) != 0)
        return copyres::open_failed;
    ufd dst(::open(path, O_WRONLY | O_CLOEXEC));
    if (!dst)
        return copyres::open_failed;
    // New content first, then the cut: until the copy is complete, a target
    // that grows keeps its old tail rather than losing it.
    if (!copyall(src, dst.get(), st.st_size))
        return copyres::write_failed;
    while (::ftruncate(dst.get(), st.st_size) != 0)
        if (errno != EINTR)
            return copyres::write_failed;
    while (::fsync(dst.get()) != 0)
        if (errno != EINTR)
            return copyres::write_failed;
    if (!dst.close())
        return copyres::write_failed;
    return copyres::ok;
}

} // namespace platform
