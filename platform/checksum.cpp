#include "platform/checksum.h"

#include "platform/fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <unistd.h>
#define XXH_STATIC_LINKING_ONLY // the state on our side, not malloc'd by the library
#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
// The library's own choice of the widest vector unit this processor has.
#include <xxh_x86dispatch.h>
#endif

namespace platform {

struct checksum::state {
    XXH3_state_t x;
};

checksum::checksum() : s_(std::make_unique<state>())
{
    (void)XXH3_128bits_reset(&s_->x);
}

checksum::~checksum() = default;

void checksum::add(const void* p, std::size_t n)
{
    if (n)
        (void)XXH3_128bits_update(&s_->x, p, n);
    bytes_ += static_cast<off_t>(n);
}

std::string checksum::hex() const
{
    XXH128_hash_t h = XXH3_128bits_digest(&s_->x);
    char out[33];
    (void)std::snprintf(out, sizeof out, "%016llx%016llx",
                        static_cast<unsigned long long>(h.high64),
                        static_cast<unsigned long long>(h.low64));
    return out;
}

std::string filesum(int fd, off_t size)
{
    checksum sum;
    char buf[64 * 1024];
    for (off_t off = 0; off < size;) {
        auto most = static_cast<std::size_t>(std::min<off_t>(sizeof buf, size - off));
        ssize_t n = no_eintr([&] { return ::pread(fd, buf, most, off); });
        if (n <= 0)
            return {};
        sum.add(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return sum.hex();
}

std::string checksum_library_version()
{
    unsigned v = XXH_versionNumber();
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
           std::to_string(v % 100);
}

} // namespace platform
