#include "platform/namedlock.h"
#include "platform/fd.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char queue_suffix[] = "\\queue";

// The abstract address of name (and suffix); false if it does not fit.
bool address(const char* name, const char* suffix, sockaddr_un& a, socklen_t& len)
{
    std::size_t n = std::strlen(name);
    std::size_t s = std::strlen(suffix);
    a = sockaddr_un{};
    if (n + s + 1 > sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    a.sun_family = AF_UNIX;
    // sun_path[0] stays NUL: the abstract namespace.
    std::memcpy(a.sun_path + 1, name, n);
    std::memcpy(a.sun_path + 1 + n, suffix, s);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n + s);
    return true;
}

// A socket of type at the address of name and suffix, bound there or
// connected there; -1 with errno set. With creds, whoever sends on it is
// told by the kernel (SO_PASSCRED, set before the connect, so that nothing
// sent on it comes without).
int at(const char* name, const char* suffix, int type, bool connect, bool creds = false)
{
    sockaddr_un a;
    socklen_t len;
    if (!address(name, suffix, a, len))
        return -1;
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    int r = creds ? ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) : 0;
    if (r == 0)
        r = no_eintr([&] {
            return connect ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), len)
                           : ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        });
    if (r != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The message of a hand-off: one byte, and a descriptor or two (this
// pwset hands the queue's listener; an older one handed the lock and the
// listener); received, the sender's credentials too.
struct handing {
    char byte = 'L';
    alignas(cmsghdr) char space[CMSG_SPACE(2 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))] = {};
    iovec v{&byte, 1};
    msghdr m{};
    handing()
    {
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = space;
        m.msg_controllen = sizeof space;
    }
    handing(const handing&) = delete;
    handing& operator=(const handing&) = delete;
};

} // namespace

int namedlock_try(const char* name)
{
    return at(name, "", SOCK_DGRAM, false);
}

void namedlock_release(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

int namedlock_listen(const char* name)
{
    int fd = at(name, queue_suffix, SOCK_STREAM | SOCK_NONBLOCK, false);
    if (fd >= 0 && ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int namedlock_queue(const char* name)
{
    // Without blocking: a queue someone filled up is no reason to wait in
    // connect past the schedule.
    return at(name, queue_suffix, SOCK_STREAM | SOCK_NONBLOCK, true, true);
}

namespace {

// Whether fd is a socket of type bound at the address of name and suffix,
// and, with listening, one that listens there.
bool is_at(int fd, const char* name, const char* suffix, int type, bool listening)
{
    sockaddr_un want;
    socklen_t want_len;
    sockaddr_un got{};
    socklen_t got_len = sizeof got;
    int t = 0;
    socklen_t t_len = sizeof t;
    int acc = 0;
    socklen_t acc_len = sizeof acc;
    return address(name, suffix, want, want_len) &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len) == 0 &&
           got_len == want_len && std::memcmp(&got, &want, want_len) == 0 &&
           ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &t, &t_len) == 0 && t == type &&
           (!listening ||
            (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &acc_len) == 0 && acc == 1));
}

// Whether the message m came from a process of this run's own user: the
// kernel's word (SO_PASSCRED), which no sender can forge.
bool from_own_user(msghdr& m)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
            c->cmsg_len < CMSG_LEN(sizeof(ucred)))
            continue;
        ucred u{};
        std::memcpy(&u, CMSG_DATA(c), sizeof u);
        return u.uid == ::geteuid();
    }
    return false;
}

} // namespace

waited namedlock_wait(const char* name, int place, int ms, int& listener)
{
    listener = -1;
    pollfd p{place, POLLIN, 0};
    int r = no_eintr([&] { return ::poll(&p, 1, ms); });
    if (r == 0)
        return waited::time_out;
    handing h;
    ssize_t n = no_eintr([&] { return ::recvmsg(place, &h.m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return waited::time_out; // woken for nothing
    // A listener is shared by everyone who holds a descriptor of it, and so
    // are its blocking flag and its queue: one is taken only from a run of
    // this user, which hands it on only to runs of this user (another user
    // who kept a descriptor could make the accept of every later hand-off
    // block).
    bool trusted = n > 0 && from_own_user(h.m);
    for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&h.m) : nullptr; c; c = CMSG_NXTHDR(&h.m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // Whatever it is, it makes no holder: the lock's own socket of an
            // older pwset is closed too, which lets its name go.
            if (trusted && listener < 0 && is_at(fd, name, queue_suffix, SOCK_STREAM, true)) {
                int fl = ::fcntl(fd, F_GETFL);
                if (fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0) {
                    listener = fd;
                    continue;
                }
            }
            ::close(fd);
        }
    }
    return n > 0 ? waited::woken : waited::hung_up;
}

bool namedlock_handoff(int listener)
{
    // Never an accept that can block: the listener's flag is set again and
    // a waiter looked for first, each time. Whoever else holds a descriptor
    // of it could clear the one or take the other in between, but it came
    // from this user's runs alone (see namedlock_wait). A queue kept busy by
    // waiters who give up at once is served a bounded while.
    for (int tries = 0; tries < 64; ++tries) {
        pollfd p{listener, POLLIN, 0};
        int fl = ::fcntl(listener, F_GETFL);
        if (fl < 0 || ::fcntl(listener, F_SETFL, fl | O_NONBLOCK) != 0 ||
            no_eintr([&] { return ::poll(&p, 1, 0); }) != 1)
            return false; // nobody waits
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return false; // EAGAIN: nobody waits
        }
        handing h;
        cmsghdr* fdpart = CMSG_FIRSTHDR(&h.m);
        fdpart->cmsg_level = SOL_SOCKET;
        fdpart->cmsg_type = SCM_RIGHTS;
        fdpart->cmsg_len = CMSG_LEN(sizeof(int));
        h.m.msg_controllen = CMSG_SPACE(sizeof(int));
        std::memcpy(CMSG_DATA(fdpart), &listener, sizeof listener);
        ssize_t n = no_eintr([&] { return ::sendmsg(c, &h.m, MSG_NOSIGNAL | MSG_DONTWAIT); });
        ::close(c);
        if (n == 1)
            return true;
        // That waiter gave up meanwhile, or cannot take it: the next one.
    }
    return false;
}

} // namespace platform
