#include "platform/namedlock.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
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
// connected there; -1 with errno set.
int at(const char* name, const char* suffix, int type, bool connect)
{
    sockaddr_un a;
    socklen_t len;
    if (!address(name, suffix, a, len))
        return -1;
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r;
    do
        r = connect ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), len)
                    : ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The message of a hand-off: one byte, and the lock's two descriptors.
struct handing {
    char byte = 'L';
    alignas(cmsghdr) char space[CMSG_SPACE(2 * sizeof(int))] = {};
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
    return at(name, queue_suffix, SOCK_STREAM | SOCK_NONBLOCK, true);
}

namespace {

// Whether fd is a socket of type bound at the address of name and suffix:
// only one socket can be, so one handed over that is, is the lock itself (and
// not a stand-in from someone who listens on the queue's name first).
bool is_at(int fd, const char* name, const char* suffix, int type)
{
    sockaddr_un want;
    socklen_t want_len;
    sockaddr_un got{};
    socklen_t got_len = sizeof got;
    int t = 0;
    socklen_t t_len = sizeof t;
    return address(name, suffix, want, want_len) &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len) == 0 &&
           got_len == want_len && std::memcmp(&got, &want, want_len) == 0 &&
           ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &t, &t_len) == 0 && t == type;
}

} // namespace

waited namedlock_wait(const char* name, int place, int ms, int& lock, int& listener)
{
    pollfd p{place, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return waited::time_out;
    handing h;
    ssize_t n;
    do
        n = ::recvmsg(place, &h.m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&h.m) : nullptr;
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(2 * sizeof(int)))
        return waited::hung_up;
    int fds[2];
    std::memcpy(fds, CMSG_DATA(c), sizeof fds);
    if (!is_at(fds[0], name, "", SOCK_DGRAM) || !is_at(fds[1], name, queue_suffix, SOCK_STREAM)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return waited::hung_up;
    }
    lock = fds[0];
    listener = fds[1];
    return waited::handed;
}

bool namedlock_handoff(int lock, int listener)
{
    for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return false; // EAGAIN: nobody waits
        }
        handing h;
        cmsghdr* fdpart = CMSG_FIRSTHDR(&h.m);
        fdpart->cmsg_level = SOL_SOCKET;
        fdpart->cmsg_type = SCM_RIGHTS;
        fdpart->cmsg_len = CMSG_LEN(2 * sizeof(int));
        int fds[2] = {lock, listener};
        std::memcpy(CMSG_DATA(fdpart), fds, sizeof fds);
        ssize_t n;
        do
            n = ::sendmsg(c, &h.m, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        ::close(c);
        if (n == 1)
            return true;
        // That waiter gave up meanwhile: the next one.
    }
}

} // namespace platform
