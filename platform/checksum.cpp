/*
 * Feeds bytes into an XXH3 state kept behind a pointer, so that the header needs none of the xxh3
 * types, and prints the 128-bit result as hex; filesum runs a file through the same class in
 * pieces of at most 64 KiB.
 */
#include "platform/checksum.h"

#include "platform/fd.h"
#include "platform/xxh3.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <unistd.h>

namespace platform {

struct checksum::state {
    xxh3::state x;
};

checksum::checksum() : s_(std::make_unique<state>())
{
    xxh3::reset(s_->x);
}

checksum::~checksum() = default;

void checksum::add(const void* p, std::size_t n)
{
    if (n)
        xxh3::update(s_->x, p, n);
    bytes_ += static_cast<off_t>(n);
}

std::string checksum::hex() const
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    xxh3::digest(s_->x, high, low);
    char out[33];
    (void)std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(high),
                        static_cast<unsigned long long>(low));
    return out;
}

std::string filesum(int fd, off_t size)
{
    checksum sum;
    char buf[64 * 1024];
    for (off_t off = 0; off < size;) {
        auto most = static_cast<std::size_t>(std::min<off_t>(sizeof buf, size - off));
        ssize_t n = no_eintr([&] { return ::pread(fd, buf, most, off); });
        // A read of 0 means the file ends before size, so a short file gives the empty string just
        // as a failed read does; size 0 skips the loop and gives the sum of no bytes.
        if (n <= 0)
            return {};
        sum.add(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return sum.hex();
}

std::string checksum_library_version()
{
    unsigned v = xxh3::version();
    // 801 splits into 0, 8 and 1, giving "0.8.1".
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
           std::to_string(v % 100);
}

} // namespace platform
