// A preloaded library that watches and steers one run, for the tests that
// need a run stopped or its durable operations seen in order.
//
//   PROBE_LOG=PATH      appends "write NAME", "cut NAME", "reserve NAME",
//                       "fsync NAME" and "unlink NAME" lines there, NAME the
//                       path the descriptor was opened by (a reopen through
//                       /proc/self/fd takes the original's name)
//   PROBE_SWAP=FROM:TO  at the first fsync, renames FROM over TO, as someone
//                       swapping the password file between the run's opens
//   PROBE_SWAP_OPEN=NAME
//                       the swap happens instead just before the first open
//                       (not O_PATH) of a path that ends in NAME
//   PROBE_SWAP_AT=NAME  the swap happens instead at the first unlink or
//                       unlinkat of a path that ends in NAME, just before it
//   PROBE_NO_PROC=1     opens under /proc/self/fd fail with ENOENT, as where
//                       /proc is not mounted
//   PROBE_PAUSE=NAME    at the first write to a file whose name ends in NAME,
//                       creates PROBE_MARK and waits (10 s at most) until
//                       PROBE_GO exists
//   PROBE_PAUSE_READ=NAME
//                       the same at the second read of such a file (a
//                       reading form that has read its first bufferful)
//   PROBE_CRYPT=MODE    crypt_r and crypt_rn fail: "null" returns NULL, "star"
//                       the failure token "*0", "short" a truncated hash
//   PROBE_CHECK=TEXT    a crypt_r or crypt_rn whose setting begins with TEXT
//                       (a hash checked, not one made under a fresh salt) is
//                       logged as "check SETTING"; then, with PROBE_HOLD=FIFO,
//                       it waits for a byte written to that FIFO and is made,
//                       and without, it fails at once ("*0"): the check's
//                       own cost is never paid
//   PROBE_NOMEM=NAME    once NAME is opened, every allocation of 4 KiB or
//                       more fails, as when memory runs out
//   PROBE_KILL=WHEN:OP:NAME[:K]
//                       the process is killed (SIGKILL, as by a crash or a
//                       power loss) before or after (WHEN) the K-th (1 if not
//                       given) OP on a file whose name ends in NAME; OP is
//                       write, cut, reserve, fsync, setxattr, removexattr or
//                       unlink (by unlinkat, the name as it is given)
//   PROBE_NO_CFR=1      copy_file_range fails with EXDEV, so that copies go
//                       a piece at a time
//   PROBE_NO_XATTR=1    fsetxattr fails with ENOTSUP, as on a file system
//                       without user extended attributes
//   PROBE_PROOF_ERRNO=N fsetxattr of a temp file's proof (user.pwset.for)
//                       fails with errno N
//   PROBE_GETXATTR_ERRNO=N
//                       fgetxattr of the record (user.pwset.pending) fails
//                       with errno N, as a damaged or a foreign file system
//                       may have it
//   PROBE_NO_FLOCK=1    flock fails with ENOLCK, as on a network file system
//                       whose lock manager is down
//   PROBE_SECRET=TEXT   every block given back to free() that still holds
//                       TEXT is logged as "freed ..."
//
// Also logged: "setxattr NAME", "removexattr NAME" and "syncfs NAME"; a
// directory opened as "." of a descriptor is named "NAME/.".
#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

template <class F> F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

constexpr int most = 1024;
std::string* names[most];
bool swapped = false;
bool paused = false;
bool nomem = false;

const char* env(const char* n)
{
    const char* v = getenv(n);
    return v && *v ? v : nullptr;
}

void log(const char* what, const std::string& name)
{
    const char* path = env("PROBE_LOG");
    if (!path)
        return;
    auto ropen = real<int (*)(const char*, int, ...)>("open");
    auto rwrite = real<ssize_t (*)(int, const void*, size_t)>("write");
    int fd = ropen(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string line = std::string(what) + " " + name + "\n";
    (void)!rwrite(fd, line.data(), line.size());
    real<int (*)(int)>("close")(fd);
}

std::string nameof(int fd)
{
    return fd >= 0 && fd < most && names[fd] ? *names[fd] : "?";
}

void opened(int fd, const char* path)
{
    if (fd < 0 || fd >= most)
        return;
    std::string p = path;
    int orig = -1;
    if (std::sscanf(path, "/proc/self/fd/%d", &orig) == 1)
        p = nameof(orig);
    delete names[fd];
    names[fd] = new std::string(p);
    const char* n = env("PROBE_NOMEM");
    if (n && p == n)
        nomem = true;
}

bool proc_hidden(const char* path)
{
    return env("PROBE_NO_PROC") && std::strncmp(path, "/proc/self/fd/", 14) == 0;
}

bool ends_in(const std::string& n, const std::string& tail)
{
    return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
}

int kill_seen = 0;

// Kills the process if this is the moment PROBE_KILL names, for a call on
// the file called n.
void crash_named(const char* when, const char* what, const std::string& n)
{
    const char* k = env("PROBE_KILL");
    if (!k)
        return;
    std::string wanted = k;
    std::size_t a = wanted.find(':');
    std::size_t b = wanted.find(':', a + 1);
    std::size_t c = wanted.find(':', b + 1);
    std::string w = wanted.substr(0, a);
    std::string op = wanted.substr(a + 1, b - a - 1);
    std::string name = wanted.substr(b + 1, c == std::string::npos ? c : c - b - 1);
    int nth = c == std::string::npos ? 1 : std::atoi(wanted.c_str() + c + 1);
    if (op != what || !ends_in(n, name))
        return;
    // Every such call passes here before it is made, once.
    if (std::strcmp(when, "before") == 0)
        ++kill_seen;
    if (w == when && kill_seen == nth)
        raise(SIGKILL);
}

void crash_point(const char* when, const char* what, int fd)
{
    if (fd > 2)
        crash_named(when, what, nameof(fd));
}

void done(const char* what, int fd)
{
    crash_point("after", what, fd);
}

// Says so at PROBE_MARK and waits (10 s at most) for PROBE_GO, the first
// time only.
void pause_once()
{
    if (paused)
        return;
    paused = true;
    if (const char* mark = env("PROBE_MARK")) {
        int m = real<int (*)(const char*, int, ...)>("open")(mark, O_WRONLY | O_CREAT, 0600);
        real<int (*)(int)>("close")(m);
    }
    const char* go = env("PROBE_GO");
    struct stat st {};
    for (int i = 0; go && i < 1000 && stat(go, &st) != 0; ++i)
        usleep(10000);
}

void writing(const char* what, int fd)
{
    if (fd <= 2)
        return;
    std::string n = nameof(fd);
    log(what, n);
    crash_point("before", what, fd);
    const char* target = env("PROBE_PAUSE");
    if (target && ends_in(n, target) && std::strcmp(what, "write") == 0)
        pause_once();
}

int reads_seen = 0;

void reading(int fd)
{
    const char* target = env("PROBE_PAUSE_READ");
    if (fd > 2 && target && ends_in(nameof(fd), target) && ++reads_seen == 2)
        pause_once();
}

// Renames FROM over TO, once.
void swap_now()
{
    const char* swap = env("PROBE_SWAP");
    if (!swap || swapped)
        return;
    swapped = true;
    std::string s = swap;
    auto colon = s.find(':');
    (void)rename(s.substr(0, colon).c_str(), s.substr(colon + 1).c_str());
}

} // namespace

int shim_refuse(const char*, const char* path, int flags)
{
    const char* at = env("PROBE_SWAP_OPEN");
    if (at && !(flags & O_PATH) && ends_in(path, at))
        swap_now();
    if (proc_hidden(path)) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

// A file found by walking its path is opened by its last name in its
// directory: that name is its name here ("NAME/." for the directory itself).
void shim_opened(int fd, int dir, const char* path)
{
    opened(fd,
           dir != AT_FDCWD && std::strcmp(path, ".") == 0 ? (nameof(dir) + "/.").c_str() : path);
}

#include "shim_open.h"

extern "C" {

SHIM_OPENS

ssize_t read(int fd, void* b, size_t n)
{
    reading(fd);
    return real<ssize_t (*)(int, void*, size_t)>("read")(fd, b, n);
}

ssize_t write(int fd, const void* b, size_t n)
{
    writing("write", fd);
    ssize_t r = real<ssize_t (*)(int, const void*, size_t)>("write")(fd, b, n);
    done("write", fd);
    return r;
}

#define PWRITELIKE(fn)                                                                             \
    ssize_t fn(int fd, const void* b, size_t n, off_t off)                                         \
    {                                                                                              \
        writing("write", fd);                                                                      \
        ssize_t r = real<ssize_t (*)(int, const void*, size_t, off_t)>(#fn)(fd, b, n, off);        \
        done("write", fd);                                                                         \
        return r;                                                                                  \
    }
PWRITELIKE(pwrite)
PWRITELIKE(pwrite64)

// The vectored writes move the update's bytes too: probed as writes.
ssize_t writev(int fd, const struct iovec* iov, int n)
{
    writing("write", fd);
    ssize_t r = real<ssize_t (*)(int, const struct iovec*, int)>("writev")(fd, iov, n);
    done("write", fd);
    return r;
}

#define PWRITEVLIKE(fn)                                                                            \
    ssize_t fn(int fd, const struct iovec* iov, int n, off_t off)                                  \
    {                                                                                              \
        writing("write", fd);                                                                      \
        ssize_t r = real<ssize_t (*)(int, const struct iovec*, int, off_t)>(#fn)(fd, iov, n, off); \
        done("write", fd);                                                                         \
        return r;                                                                                  \
    }
PWRITEVLIKE(pwritev)
PWRITEVLIKE(pwritev64)

ssize_t copy_file_range(int in, off_t* inoff, int out, off_t* outoff, size_t n, unsigned flags)
{
    if (env("PROBE_NO_CFR")) {
        errno = EXDEV;
        return -1;
    }
    writing("write", out);
    ssize_t r = real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range")(
        in, inoff, out, outoff, n, flags);
    done("write", out);
    return r;
}

#define TRUNCLIKE(fn)                                                                              \
    int fn(int fd, off_t len)                                                                      \
    {                                                                                              \
        writing("cut", fd);                                                                        \
        int r = real<int (*)(int, off_t)>(#fn)(fd, len);                                           \
        done("cut", fd);                                                                           \
        return r;                                                                                  \
    }
TRUNCLIKE(ftruncate)
TRUNCLIKE(ftruncate64)

#define FALLOCLIKE(fn)                                                                             \
    int fn(int fd, int mode, off_t off, off_t len)                                                 \
    {                                                                                              \
        writing("reserve", fd);                                                                    \
        int r = real<int (*)(int, int, off_t, off_t)>(#fn)(fd, mode, off, len);                    \
        done("reserve", fd);                                                                       \
        return r;                                                                                  \
    }
FALLOCLIKE(fallocate)
FALLOCLIKE(fallocate64)

namespace {

// The swap, once, when the run reaches the call it is meant for.
void swap_at(const char* at)
{
    const char* swap = env("PROBE_SWAP");
    const char* want = env("PROBE_SWAP_AT");
    if (!swap || swapped)
        return;
    if (want) {
        std::string a = at ? at : "";
        std::string w = want;
        if (a.size() < w.size() || a.compare(a.size() - w.size(), w.size(), w) != 0)
            return;
    } else if (at) {
        return;
    }
    swap_now();
}

} // namespace

// A descriptor made by duplicating another is named as the other.
int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    int r = real<int (*)(int, int, ...)>("fcntl")(fd, cmd, arg);
    if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && r >= 0 && r < most)
        opened(r, nameof(fd).c_str());
    return r;
}

int fsync(int fd)
{
    log("fsync", nameof(fd));
    crash_point("before", "fsync", fd);
    if (!env("PROBE_SWAP_AT") && !env("PROBE_SWAP_OPEN"))
        swap_at(nullptr);
    int r = real<int (*)(int)>("fsync")(fd);
    done("fsync", fd);
    return r;
}

int syncfs(int fd)
{
    log("syncfs", nameof(fd));
    return real<int (*)(int)>("syncfs")(fd);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    log("setxattr", nameof(fd));
    if (env("PROBE_NO_XATTR")) {
        errno = ENOTSUP;
        return -1;
    }
    const char* e = env("PROBE_PROOF_ERRNO");
    if (e && std::strcmp(name, "user.pwset.for") == 0) {
        errno = std::atoi(e);
        return -1;
    }
    crash_point("before", "setxattr", fd);
    int r = real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                   size, flags);
    done("setxattr", fd);
    return r;
}

int flock(int fd, int op)
{
    if (env("PROBE_NO_FLOCK")) {
        errno = ENOLCK;
        return -1;
    }
    return real<int (*)(int, int)>("flock")(fd, op);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size)
{
    const char* e = env("PROBE_GETXATTR_ERRNO");
    if (e && std::strcmp(name, "user.pwset.pending") == 0) {
        errno = std::atoi(e);
        return -1;
    }
    return real<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr")(fd, name, value, size);
}

int fremovexattr(int fd, const char* name)
{
    log("removexattr", nameof(fd));
    crash_point("before", "removexattr", fd);
    int r = real<int (*)(int, const char*)>("fremovexattr")(fd, name);
    done("removexattr", fd);
    return r;
}

int unlink(const char* path)
{
    log("unlink", path);
    swap_at(path);
    return real<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dir, const char* path, int flags)
{
    log("unlink", path);
    swap_at(path);
    crash_named("before", "unlink", path);
    int r = real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
    crash_named("after", "unlink", path);
    return r;
}

int close(int fd)
{
    if (fd >= 0 && fd < most) {
        delete names[fd];
        names[fd] = nullptr;
    }
    return real<int (*)(int)>("close")(fd);
}

} // extern "C"

namespace {

char* broken_crypt(char* real_result)
{
    const char* mode = env("PROBE_CRYPT");
    if (!mode)
        return real_result;
    if (std::strcmp(mode, "null") == 0) {
        errno = EINVAL;
        return nullptr;
    }
    static char token[] = "*0";
    if (std::strcmp(mode, "star") == 0)
        return token;
    if (real_result && std::strlen(real_result) > 5)
        real_result[5] = '\0';
    return real_result;
}

// A check PROBE_CHECK names: logged, then held or failed. False if it is
// not one.
bool checked(const char* setting, bool& fail)
{
    const char* text = env("PROBE_CHECK");
    if (!text || !setting || std::strncmp(setting, text, std::strlen(text)) != 0)
        return false;
    log("check", setting);
    const char* hold = env("PROBE_HOLD");
    fail = !hold;
    // An end of file is the last writer going, not the byte: it opens
    // again and waits for the next.
    for (ssize_t got = 0; hold && got <= 0;) {
        int fd = real<int (*)(const char*, int, ...)>("open")(hold, O_RDONLY);
        if (fd < 0)
            break;
        char b;
        got = real<ssize_t (*)(int, void*, size_t)>("read")(fd, &b, 1);
        real<int (*)(int)>("close")(fd);
    }
    return true;
}

char* unmade()
{
    static char token[] = "*0";
    return token;
}

} // namespace

extern "C" {

char* crypt_r(const char* key, const char* setting, struct crypt_data* d)
{
    if (bool fail = false; checked(setting, fail) && fail)
        return unmade();
    return broken_crypt(
        real<char* (*)(const char*, const char*, struct crypt_data*)>("crypt_r")(key, setting, d));
}

char* crypt_rn(const char* key, const char* setting, void* d, int n)
{
    if (bool fail = false; checked(setting, fail) && fail)
        return unmade();
    return broken_crypt(
        real<char* (*)(const char*, const char*, void*, int)>("crypt_rn")(key, setting, d, n));
}

extern void* __libc_malloc(size_t);
extern void __libc_free(void*);
size_t malloc_usable_size(void*);

void free(void* p)
{
    // Not while logging, which frees what it allocated itself.
    static thread_local bool inside = false;
    const char* secret = p && !inside ? env("PROBE_SECRET") : nullptr;
    if (secret) {
        size_t n = malloc_usable_size(p);
        size_t k = std::strlen(secret);
        if (k && n >= k && memmem(p, n, secret, k)) {
            inside = true;
            log("freed", "a block holding the secret");
            inside = false;
        }
    }
    __libc_free(p);
}

void* malloc(size_t n)
{
    if (nomem && n >= 4096) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(n);
}

} // extern "C"
