// The least work a run of pwset's design must do, as one process, with the
// safety the design requires of every writing run but without parsing a
// line:
//   hash the password(s) with libcrypt (a batch on every core, before the
//   lock); take a machine-wide named lock (an abstract Unix socket of its own
//   name); create the temp file in the current directory; open the password
//   file, check that it is a regular file on a real file system, take its
//   flock; read it once and write it to the temp file; flush the temp file
//   and "."; reopen the password file through /proc/self/fd, record on it
//   that an update is under way (an extended attribute) and flush it,
//   reserve the room beyond its end, copy the temp back over it in place
//   (kernel-side), cut, flush, remove the record; delete the temp file and
//   flush "." again.
// The yardstick bench/run measures pwset against.
//     limit FILE          one user's run
//     limit -b N FILE     a batch of N users (N hashes, one rewrite)
#include <algorithm>
#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* temp = "./00000001.tmp";

int fail(const char* what)
{
    std::perror(what);
    ::unlink(temp);
    return 1;
}

bool syncdot()
{
    int d = ::open(".", O_RDONLY | O_DIRECTORY);
    bool r = d >= 0 && ::fsync(d) == 0;
    if (d >= 0)
        ::close(d);
    return r;
}

void hash(long from, long to, char (*out)[16])
{
    auto cd = std::make_unique<crypt_data>();
    char pw[32];
    for (long i = from; i < to; ++i) {
        std::snprintf(pw, sizeof pw, "pw%ld", i);
        char salt[3] = {"./0123456789"[i % 12], "ABCDEFGHIJKL"[i % 12], 0};
        char* h = crypt_r(pw, salt, cd.get());
        if (!h || h[0] == '*')
            std::exit(fail("crypt"));
        std::memcpy(out[i], h, 14);
    }
}

// N hashes spread over the online cores, as a batch must make them.
void hashall(long n)
{
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    cores = std::max(1L, std::min({cores, n, 256L}));
    auto out = std::make_unique<char[][16]>(static_cast<std::size_t>(n));
    std::vector<std::thread> th;
    for (long c = 0; c < cores; ++c)
        th.emplace_back(hash, n * c / cores, n * (c + 1) / cores, out.get());
    for (auto& t : th)
        t.join();
}

} // namespace

int main(int argc, char** argv)
{
    static char buf[1 << 16];
    long users = 1;
    if (argc == 4 && std::strcmp(argv[1], "-b") == 0) {
        users = std::atol(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc != 2 || users < 1) {
        std::fprintf(stderr, "usage: limit [-b N] FILE\n");
        return 2;
    }
    hashall(users);

    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    static const char name[] = "\\limit\\yardstick";
    std::memcpy(a.sun_path + 1, name, sizeof name - 1);
    int lock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (lock < 0 || ::bind(lock, reinterpret_cast<sockaddr*>(&a),
                           static_cast<socklen_t>(sizeof(sa_family_t) + sizeof name)) != 0)
        return fail("lock");

    int t = ::open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t < 0)
        return fail("temp");
    int p = ::open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    struct statfs sf {};
    if (p < 0 || ::fstat(p, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatfs(p, &sf) != 0)
        return fail(argv[1]);
    if (::flock(p, LOCK_EX | LOCK_NB) != 0)
        return fail("flock");
    ssize_t n;
    off_t size = 0;
    while ((n = ::read(p, buf, sizeof buf)) > 0) {
        if (::write(t, buf, static_cast<size_t>(n)) != n)
            return fail("write temp");
        size += n;
    }
    if (n < 0)
        return fail("read");
    if (::fsync(t) != 0 || !syncdot())
        return fail("fsync temp");

    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", p);
    int q = ::open(self, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (q < 0)
        return fail(argv[1]);
    static const char intent[] = "limit yardstick: temp ./00000001.tmp";
    if (::fsetxattr(q, "user.limit.pending", intent, sizeof intent, 0) != 0 || ::fsync(q) != 0)
        return fail("record");
    if (size > st.st_size &&
        ::fallocate(q, FALLOC_FL_KEEP_SIZE, st.st_size, size - st.st_size) != 0)
        return fail("reserve");
    off_t in = 0;
    off_t out = 0;
    while (in < size) {
        ssize_t c = ::copy_file_range(t, &in, q, &out, static_cast<size_t>(size - in), 0);
        if (c <= 0)
            return fail("copy back");
    }
    if (::ftruncate(q, size) != 0 || ::fsync(q) != 0 ||
        ::fremovexattr(q, "user.limit.pending") != 0 || ::close(q) != 0)
        return fail("finish");
    ::close(t);
    if (::unlink(temp) != 0 || !syncdot())
        return fail("unlink");
    ::close(p);
    ::close(lock);
    return 0;
}
