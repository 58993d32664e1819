// A preloaded library that counts the I/O calls a program makes and fails
// one of them, for tests that fail every call of a run in turn.
//
//   FAULT_AT=N      the Nth counted call fails (0 or unset: none does)
//   FAULT_ERRNO=E   with errno E (a number; default EIO)
//   FAULT_SHORT=1   instead of failing, the Nth call moves half the bytes
//                   (read, write, writev, pread, pwrite, pwritev,
//                   copy_file_range)
//   FAULT_LOG=PATH  at exit, writes the count and each call's name there
//   FAULT_CRYPT_AT=N  the Nth hash libcrypt is asked for (crypt_rn, from any
//                   thread; counted apart) fails as libcrypt fails
//   FAULT_XATTR=NAME  every fsetxattr of the attribute NAME fails, with
//                   FAULT_ERRNO, as on a full disk or a failing device
//   FAULT_CRYPT_LOG=PATH  at exit, writes there, for each hash asked for, how
//                   many counted calls came before it
//
// Calls on descriptors 0 to 2 are not counted: they carry the messages, not
// the files.
#include <atomic>
#include <cerrno>
#include <crypt.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Counted calls are numbered from 1, because hit raises count before it compares, so an at of 0
// matches none of them.
long at = 0;
int err = EIO;
bool shortio = false;
long count = 0;
// Raw pointers start as null before any constructor runs, so a call that comes in ahead of setup
// is still counted and only its name is skipped. The strings are not deleted, so they can still be
// used while the program shuts down.
std::string* names = nullptr;
// Hashes may be asked for from several threads at once, so the text behind hashes is appended to
// and read under this lock.
std::mutex hashes_lock;
std::string* hashes = nullptr; // the count before each hash, a line each

// RTLD_NEXT looks past this library to the next definition of the name, normally libc's. Calling
// the function by its plain name would land in the wrapper here again. F must be the exact
// signature, since the cast checks nothing.
template <class F> F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void setup()
{
    if (const char* s = getenv("FAULT_AT"))
        at = atol(s);
    if (const char* s = getenv("FAULT_ERRNO"))
        err = atoi(s);
    // Only the first character is looked at, so a value that starts with anything but 1 leaves the
    // chosen call failing outright.
    if (const char* s = getenv("FAULT_SHORT"))
        shortio = *s == '1';
    names = new std::string;
    hashes = new std::string;
}

void write_log(const char* log, const std::string& s)
{
    // The log goes through the real functions, so writing it is neither counted nor failed,
    // whatever FAULT_AT says. If the file cannot be opened the log is dropped and the program ends
    // as it would have.
    auto ropen = real<int (*)(const char*, int, ...)>("open");
    auto rwrite = real<ssize_t (*)(int, const void*, size_t)>("write");
    auto rclose = real<int (*)(int)>("close");
    int fd = ropen(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return;
    (void)!rwrite(fd, s.data(), s.size());
    rclose(fd);
}

// Runs at a normal exit or when the library is unloaded; a process ended by a signal or by _exit
// leaves no log. After three calls FAULT_LOG might hold "3", "open", "read" and "close", a line
// each, which the tests read back as the count and then the names.
__attribute__((destructor)) void report()
{
    if (const char* log = getenv("FAULT_LOG"); log && names)
        write_log(log, std::to_string(count) + "\n" + *names);
    if (const char* log = getenv("FAULT_CRYPT_LOG"); log && hashes) {
        std::lock_guard<std::mutex> l(hashes_lock);
        write_log(log, *hashes);
    }
}

// A hash asked for, noted for FAULT_CRYPT_LOG.
void note_hash()
{
    // The number noted is that of the last counted call before the hash. If the first socket is
    // call 6, a hash noted with 5 came before it and one noted with 6 came after.
    if (!hashes)
        return;
    std::lock_guard<std::mutex> l(hashes_lock);
    hashes->append(std::to_string(count)).append("\n");
}

// Only wrappers that move bytes act on half. The others compare with fail alone, so under
// FAULT_SHORT they carry out the chosen call as usual.
enum class act { pass, fail, half };

// Decides the fate of one call. Calls that have no descriptor to judge by, such as unlink or
// socket, leave fd at -1 and so are always counted.
act hit(const char* name, int fd = -1)
{
    // This must return before the count is raised: a message printed to standard output would
    // otherwise shift the numbers of the file calls after it.
    if (fd >= 0 && fd <= 2)
        return act::pass;
    ++count;
    if (names)
        names->append(name).append("\n");
    // Equality makes this strike once: with at 7, call 7 fails and a retry, being call 8 or later,
    // goes through.
    if (count != at)
        return act::pass;
    return shortio ? act::half : act::fail;
}

// Gives the caller what a failed system call gives, -1 and errno. Most wrappers return it in place
// of the real call, so nothing has been done to the file.
template <class T> T failed()
{
    errno = err;
    return static_cast<T>(-1);
}

// What half of the bytes of iov fill, as at most n pieces in out.
int halved(const struct iovec* iov, int n, struct iovec* out)
{
    size_t total = 0;
    for (int i = 0; i < n; ++i)
        total += iov[i].iov_len;
    // Pieces of 100, 50 and 200 bytes total 350, so 175 are left to hand out: out gets 100, 50 and
    // 25, and 3 is returned. A total of one byte stays whole, since a write of nothing would be no
    // progress.
    size_t left = total > 1 ? total / 2 : total;
    int k = 0;
    for (; k < n && left; ++k) {
        // The caller's array is const, so the last piece is shortened in this copy.
        out[k] = iov[k];
        if (out[k].iov_len > left)
            out[k].iov_len = left;
        left -= out[k].iov_len;
    }
    return k;
}

// A vectored write: failed, halved or passed on to call(iov, n).
template <class Call>
ssize_t vectored(const char* name, int fd, const struct iovec* iov, int n, Call call)
{
    act a = hit(name, fd);
    if (a == act::fail)
        return failed<ssize_t>();
    // The array has to outlive the call below, because iov is pointed at it. A request of more
    // than 64 pieces does not fit and is passed on whole even when it was to be halved.
    struct iovec half[64];
    if (a == act::half && n <= 64) {
        n = halved(iov, n, half);
        iov = half;
    }
    return call(iov, n);
}

} // namespace

// Returns -1 with errno set when the call named fn is the one to fail, and 0 otherwise. No
// descriptor exists yet, so the call is always counted, and a half verdict counts as no refusal.
int shim_refuse(const char* fn, const char*, int)
{
    return hit(fn) == act::fail ? failed<int>() : 0;
}

void shim_opened(int, int, const char*) {}

#include "shim_open.h"

extern "C" {

// Expanded inside extern "C" because the dynamic loader matches wrappers to libc's functions by
// their plain, unmangled names.
SHIM_OPENS

ssize_t read(int fd, void* b, size_t n)
{
    act a = hit("read", fd);
    if (a == act::fail)
        return failed<ssize_t>();
    // A halved read of 4096 asks for 2048. A request for one byte is left alone, as reading 0
    // bytes would look like the end of the file.
    return real<ssize_t (*)(int, void*, size_t)>("read")(fd, b,
                                                         a == act::half && n > 1 ? n / 2 : n);
}

ssize_t write(int fd, const void* b, size_t n)
{
    act a = hit("write", fd);
    if (a == act::fail)
        return failed<ssize_t>();
    // The returned count is that of the real, smaller write, so the caller has to go on from there
    // with the rest.
    return real<ssize_t (*)(int, const void*, size_t)>("write")(
        fd, b, a == act::half && n > 1 ? n / 2 : n);
}

using writev_fn = ssize_t (*)(int, const struct iovec*, int);
using pwritev_fn = ssize_t (*)(int, const struct iovec*, int, off_t);

ssize_t writev(int fd, const struct iovec* iov, int n)
{
    return vectored("writev", fd, iov, n, [&](const struct iovec* v, int k) {
        return real<writev_fn>("writev")(fd, v, k);
    });
}

ssize_t pwritev(int fd, const struct iovec* iov, int n, off_t off)
{
    return vectored("pwritev", fd, iov, n, [&](const struct iovec* v, int k) {
        return real<pwritev_fn>("pwritev")(fd, v, k, off);
    });
}

ssize_t pwritev64(int fd, const struct iovec* iov, int n, off_t off)
{
    return vectored("pwritev64", fd, iov, n, [&](const struct iovec* v, int k) {
        return real<pwritev_fn>("pwritev64")(fd, v, k, off);
    });
}

// #fn serves both as the name in the log and as the symbol looked up, so the two cannot differ. T
// is the buffer's type, const for the writes. The 64 forms are symbols of their own and need their
// own wrappers.
#define PREADLIKE(fn, T)                                                                           \
    ssize_t fn(int fd, T b, size_t n, off_t off)                                                   \
    {                                                                                              \
        act a = hit(#fn, fd);                                                                      \
        if (a == act::fail)                                                                        \
            return failed<ssize_t>();                                                              \
        return real<ssize_t (*)(int, T, size_t, off_t)>(#fn)(                                      \
            fd, b, a == act::half && n > 1 ? n / 2 : n, off);                                      \
    }
PREADLIKE(pread, void*)
PREADLIKE(pread64, void*)
PREADLIKE(pwrite, const void*)
PREADLIKE(pwrite64, const void*)

ssize_t copy_file_range(int in, off_t* inoff, int out, off_t* outoff, size_t n, unsigned flags)
{
    // Judged by the descriptor written to; the one read from plays no part in whether the call is
    // counted.
    act a = hit("copy_file_range", out);
    if (a == act::fail)
        return failed<ssize_t>();
    return real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range")(
        in, inoff, out, outoff, a == act::half && n > 1 ? n / 2 : n, flags);
}

#define FDCALL(fn)                                                                                 \
    int fn(int fd)                                                                                 \
    {                                                                                              \
        if (hit(#fn, fd) == act::fail)                                                             \
            return failed<int>();                                                                  \
        return real<int (*)(int)>(#fn)(fd);                                                        \
    }
FDCALL(fsync)
FDCALL(fdatasync)

// A failed close still closes, as on Linux.
int close(int fd)
{
    act a = hit("close", fd);
    int r = real<int (*)(int)>("close")(fd);
    // errno is set after the real close, which could otherwise overwrite it. The descriptor is
    // gone by now even when -1 is returned, so a caller that closes it again could hit a file
    // opened since.
    return a == act::fail ? failed<int>() : r;
}

// On a failure the file keeps its old length, so a caller that has just written shorter content
// over longer still has the old tail behind it.
#define TRUNCLIKE(fn)                                                                              \
    int fn(int fd, off_t len)                                                                      \
    {                                                                                              \
        if (hit(#fn, fd) == act::fail)                                                             \
            return failed<int>();                                                                  \
        return real<int (*)(int, off_t)>(#fn)(fd, len);                                            \
    }
TRUNCLIKE(ftruncate)
TRUNCLIKE(ftruncate64)

#define FALLOCLIKE(fn)                                                                             \
    int fn(int fd, int mode, off_t off, off_t len)                                                 \
    {                                                                                              \
        if (hit(#fn, fd) == act::fail)                                                             \
            return failed<int>();                                                                  \
        return real<int (*)(int, int, off_t, off_t)>(#fn)(fd, mode, off, len);                     \
    }
FALLOCLIKE(fallocate)
FALLOCLIKE(fallocate64)

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    static const char* const always = getenv("FAULT_XATTR");
    // hit comes first so that the call is counted and logged even when the attribute's name alone
    // makes it fail. The name match does not depend on FAULT_AT and holds for repeated calls too.
    if (hit("fsetxattr", fd) == act::fail || (always && std::strcmp(always, name) == 0))
        return failed<int>();
    return real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                  size, flags);
}

int flock(int fd, int op)
{
    // On a failure the lock is neither taken nor released, since the kernel is not asked.
    if (hit("flock", fd) == act::fail)
        return failed<int>();
    return real<int (*)(int, int)>("flock")(fd, op);
}

int fchmod(int fd, mode_t m)
{
    if (hit("fchmod", fd) == act::fail)
        return failed<int>();
    return real<int (*)(int, mode_t)>("fchmod")(fd, m);
}

int fstat(int fd, struct stat* st)
{
    if (hit("fstat", fd) == act::fail)
        return failed<int>();
    return real<int (*)(int, struct stat*)>("fstat")(fd, st);
}

int unlink(const char* path)
{
    // The file stays in place on a failure, which is how a test gets a temp file that could not be
    // removed.
    if (hit("unlink") == act::fail)
        return failed<int>();
    return real<int (*)(const char*)>("unlink")(path);
}

// A removal either way is counted as one.
int unlinkat(int dir, const char* path, int flags)
{
    if (hit("unlink") == act::fail)
        return failed<int>();
    return real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int socket(int d, int t, int p)
{
    if (hit("socket") == act::fail)
        return failed<int>();
    return real<int (*)(int, int, int)>("socket")(d, t, p);
}

int bind(int fd, const struct sockaddr* a, socklen_t l)
{
    if (hit("bind", fd) == act::fail)
        return failed<int>();
    return real<int (*)(int, const struct sockaddr*, socklen_t)>("bind")(fd, a, l);
}

char* crypt_r(const char* phrase, const char* setting, struct crypt_data* data)
{
    // The hash is noted but cannot be made to fail here; FAULT_CRYPT_AT counts crypt_rn alone.
    note_hash();
    return real<char* (*)(const char*, const char*, struct crypt_data*)>("crypt_r")(phrase, setting,
                                                                                    data);
}

char* crypt_rn(const char* phrase, const char* setting, void* data, int size)
{
    // Atomic, so each call gets a number of its own and just one thread sees fail_at. With fail_at
    // 2, the first hash gets 1 and goes on, the second fails, and the third goes on.
    static std::atomic<long> made{0};
    static const long fail_at = [] {
        const char* s = getenv("FAULT_CRYPT_AT");
        return s ? atol(s) : 0L;
    }();
    note_hash();
    if (fail_at && ++made == fail_at) {
        // A null result with errno set is how crypt_rn reports failure. FAULT_ERRNO has no say in
        // it.
        errno = EINVAL;
        return nullptr;
    }
    return real<char* (*)(const char*, const char*, void*, int)>("crypt_rn")(phrase, setting, data,
                                                                             size);
}

} // extern "C"
