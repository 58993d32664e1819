#include "platform/fileid.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace platform {

std::string fileid(int fd)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &sx) != 0)
        return {};
    char id[96];
    if (sx.stx_mask & STATX_BTIME) {
        (void)std::snprintf(id, sizeof id, "%llu b%lld.%09u",
                            static_cast<unsigned long long>(sx.stx_ino),
                            static_cast<long long>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
        return id;
    }
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return {};
    unsigned a = 0;
    unsigned b = 0;
    static_assert(sizeof fs.f_fsid == 2 * sizeof(unsigned));
    __builtin_memcpy(&a, &fs.f_fsid, sizeof a);
    __builtin_memcpy(&b, reinterpret_cast<const char*>(&fs.f_fsid) + sizeof a, sizeof b);
    int n = std::snprintf(id, sizeof id, "%llu f%08x%08x",
                          static_cast<unsigned long long>(sx.stx_ino), a, b);
    // ext4 draws it at random for each inode it makes (and with metadata
    // checksums, its default, lets nobody set it); a file system without
    // one goes by the rest. Room for a long, which some write; ext4 an int.
    long generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
        (void)std::snprintf(id + n, sizeof id - static_cast<std::size_t>(n), " g%08x",
                            static_cast<unsigned>(generation & 0xffffffff));
    return id;
}

} // namespace platform
