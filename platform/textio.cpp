#include "platform/textio.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace platform {

namespace {

// Bytes that plain() must stop at: the line ends, and the two bytes text
// mode may translate.
constexpr std::array<bool, 256> stops = [] {
    std::array<bool, 256> t{};
    t['\n'] = t['\r'] = t[0x04] = t[0x1a] = true;
    return t;
}();

} // namespace

tin::tin(int fd, std::size_t bufsize)
    : fd_(fd), buf_(bufsize ? bufsize : 1), p_(buf_.data()), e_(buf_.data())
{
}

bool tin::fill()
{
    if (eof_ || err_)
        return false;
    for (;;) {
        ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n > 0) {
            p_ = buf_.data();
            e_ = p_ + n;
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        if (errno != EINTR) {
            err_ = errno;
            return false;
        }
    }
}

int tin::special()
{
    char c = *p_++;
    if (p_ == e_ && !fill())
        // A lone CR at the end passes through; a final 0x1A is dropped.
        return (c == '\r' && !err_) ? '\r' : -1;
    if (c == '\r' && *p_ == '\n') {
        ++p_;
        return '\n';
    }
    return static_cast<unsigned char>(c);
}

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// Marks the bytes of w below 0x20, as every stop is: the lowest mark is
// exact, marks above it may be spurious.
std::uint64_t controls(std::uint64_t w)
{
    return (w - ones * 0x20) & ~w & highs;
}

// The first stop in [q, e), or e.
char* nextstop(char* q, char* e)
{
    while (e - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        std::uint64_t m = controls(w);
        if (!m) {
            q += 8;
            continue;
        }
        q += __builtin_ctzll(m) / 8;
        if (stops[static_cast<unsigned char>(*q)])
            return q;
        ++q; // a control character that is no stop, a tab say
    }
    while (q != e && !stops[static_cast<unsigned char>(*q)])
        ++q;
    return q;
}

} // namespace

std::string_view tin::passthrough()
{
    if (p_ == e_ && !fill())
        return {};
    char* q = p_;
    for (;;) {
        q = nextstop(q, e_);
        if (q != e_ && *q == '\r' && e_ - q >= 2 && q[1] == '\n')
            q += 2;
        else
            break;
    }
    std::string_view v(p_, static_cast<std::size_t>(q - p_));
    p_ = q;
    return v;
}

bool tin::plain(std::string& s)
{
    if (p_ == e_ && !fill())
        return false;
    char* q = nextstop(p_, e_);
    s.append(p_, q);
    p_ = q;
    return true;
}

tout::tout(int fd, std::size_t bufsize)
    : fd_(fd), buf_(bufsize ? bufsize : 1), p_(buf_.data()), e_(buf_.data() + buf_.size())
{
}

void tout::rawslow(const char* s, std::size_t n)
{
    while (n) {
        if (p_ == e_ && !flush())
            return;
        std::size_t k = std::min(n, static_cast<std::size_t>(e_ - p_));
        std::memcpy(p_, s, k);
        p_ += k;
        s += k;
        n -= k;
    }
}

void tout::write(const char* s, std::size_t n)
{
    while (n) {
        const void* lf = std::memchr(s, '\n', n);
        std::size_t k = lf ? static_cast<const char*>(lf) - s : n;
        raw(s, k);
        if (!lf)
            return;
        raw("\r\n", 2);
        s += k + 1;
        n -= k + 1;
    }
}

bool tout::flush()
{
    const char* s = buf_.data();
    while (!err_ && s != p_) {
        ssize_t n = ::write(fd_, s, p_ - s);
        if (n > 0)
            s += n;
        else if (n < 0 && errno != EINTR)
            err_ = errno;
        else if (n == 0)
            err_ = EIO;
    }
    // After an error nothing more reaches the file; the caller discards it.
    p_ = buf_.data();
    return !err_;
}

} // namespace platform
