// The least work a run of pwset's design must do, as one process: read the
// password file once, write it to a temp file in the current directory,
// flush that, copy it back over the original in place (kernel-side), cut to
// length, flush, delete the temp file. No parsing, no hashing, no lock: the
// yardstick bench/run measures pwset against.
//     limit FILE
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* temp = "./00000001.tmp";

int fail(const char* what)
{
    std::perror(what);
    ::unlink(temp);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    static char buf[1 << 16];
    if (argc != 2) {
        std::fprintf(stderr, "usage: limit FILE\n");
        return 2;
    }
    int t = ::open(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (t < 0)
        return fail("temp");
    int p = ::open(argv[1], O_RDONLY);
    if (p < 0)
        return fail(argv[1]);
    ssize_t n;
    off_t size = 0;
    while ((n = ::read(p, buf, sizeof buf)) > 0) {
        if (::write(t, buf, static_cast<size_t>(n)) != n)
            return fail("write temp");
        size += n;
    }
    if (n < 0)
        return fail("read");
    ::close(p);
    if (::fsync(t) != 0)
        return fail("fsync temp");
    int q = ::open(argv[1], O_WRONLY);
    if (q < 0)
        return fail(argv[1]);
    off_t in = 0;
    off_t out = 0;
    while (in < size) {
        ssize_t c = ::copy_file_range(t, &in, q, &out, static_cast<size_t>(size - in), 0);
        if (c <= 0)
            return fail("copy back");
    }
    if (::ftruncate(q, size) != 0 || ::fsync(q) != 0 || ::close(q) != 0)
        return fail("finish");
    ::close(t);
    return ::unlink(temp) == 0 ? 0 : fail("unlink");
}
