#include "platform/filecheck.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace platform {

namespace {

// File systems whose "regular files" are the kernel's own knobs and views:
// writing one changes a setting, reading one may never end.
bool pseudofs(int fd)
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case 0x62656570UL: // configfs
    case 0x65735543UL: // fusectl
        return true;
    default:
        return false;
    }
}

} // namespace

// A password file is written line by line and never has holes; one that
// does was made to be large. Judged by the file system's own map, not by
// allocated blocks, which compression and inline data make small.
bool has_holes(int fd, off_t* data_end)
{
    struct stat st {};
    if (data_end)
        *data_end = -1;
    if (::fstat(fd, &st) != 0 || st.st_size == 0)
        return false;
    off_t hole = next_hole(fd, 0);
    if (data_end)
        *data_end = hole;
    return hole >= 0 && hole < st.st_size; // a file system without the map has none to show
}

int rewind(int fd)
{
    return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno;
}

bool group_named(const char* name, gid_t& gid)
{
    group g{};
    group* found = nullptr;
    char buf[4096];
    if (::getgrnam_r(name, &g, buf, sizeof buf, &found) == 0 && found) {
        gid = found->gr_gid;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(name, &end, 10);
    if (*name < '0' || *name > '9' || *end || errno || n > 0xfffffffeUL)
        return false;
    gid = static_cast<gid_t>(n);
    return true;
}

int give_group(int fd, gid_t gid)
{
    if (::fchown(fd, static_cast<uid_t>(-1), gid) != 0 || ::fchmod(fd, 0640) != 0)
        return errno;
    return 0;
}

pwpath::pwpath(pwpath&& o) noexcept
    : at(std::move(o.at)), fd(std::move(o.fd)), wfd(std::move(o.wfd)), werr(o.werr), made(o.made),
      data_end(o.data_end)
{
    o.made = false;
}

pwpath& pwpath::operator=(pwpath&& o) noexcept
{
    if (this != &o) {
        unmake();
        at = std::move(o.at);
        fd = std::move(o.fd);
        wfd = std::move(o.wfd);
        werr = o.werr;
        made = o.made;
        data_end = o.data_end;
        o.made = false;
    }
    return *this;
}

void pwpath::unmake()
{
    if (!made || !fd || !at.dir)
        return;
    made = false;
    struct stat mine {};
    // The name is looked up in the directory the file was made in, so no
    // link swapped in on the way can point the removal elsewhere.
    if (::fstat(fd.get(), &mine) == 0 && mine.st_size == 0)
        (void)remove_if_still(at.dir.get(), at.name.c_str(), fd.get());
}

openres openread(const char* path, bool create, pwpath& f, refusal& why, bool write)
{
    f = pwpath{};
    for (int tries = 0;; ++tries) {
        walkres w = walkpath(path, f.at, why);
        if (w == walkres::refused)
            return openres::refused;
        if (w == walkres::failed)
            return openres::open_failed;
        if (w == walkres::ok)
            break;
        if (!create) {
            errno = ENOENT;
            return openres::open_failed;
        }
        int fd = no_eintr([&] {
            return ::openat(f.at.dir.get(), f.at.name.c_str(),
                            (write ? O_RDWR : O_RDONLY) | O_CREAT | O_EXCL | O_NOFOLLOW |
                                O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                            0666);
        });
        if (fd >= 0) {
            f.fd = ufd(fd);
            f.made = true;
            f.at.node = ufd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (write)
                f.wfd = ufd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!f.at.node || (write && !f.wfd) || ::fstat(fd, &f.at.st) != 0)
                return openres::open_failed;
            return openres::ok;
        }
        // Made meanwhile by someone else: walk to it again.
        if (errno != EEXIST || tries == 3)
            return openres::open_failed;
    }
    // Checked on the path descriptor, before any open can have an effect.
    if (!S_ISREG(f.at.st.st_mode) || pseudofs(f.at.node.get()))
        return openres::not_regular;
    why = linkcheck(f.at, path);
    if (why)
        return openres::refused;
    f.fd = ufd(openwalked(f.at, O_RDONLY));
    if (!f.fd)
        return openres::open_failed;
    if (!write && has_holes(f.fd.get()))
        return openres::sparse;
    if (write) {
        f.wfd = ufd(openwalked(f.at, O_WRONLY));
        if (!f.wfd)
            f.werr = errno;
    }
    return openres::ok;
}

bool absent(const char* path)
{
    pathnode at;
    refusal why;
    return walkpath(path, at, why) == walkres::absent;
}

still stillthere(const char* path, const pwpath& f)
{
    struct stat st {};
    if (::fstat(f.fd.get(), &st) != 0)
        return still::failed;
    if (st.st_nlink == 0)
        return still::replaced;
    pathnode again;
    refusal why;
    walkres w = walkpath(path, again, why);
    if (w == walkres::failed && out_of_resources(errno))
        return still::failed;
    return w == walkres::ok && same_file(again.st, st) ? still::there : still::replaced;
}

int reopenwrite(const pwpath& f)
{
    if (f.wfd)
        return ::fcntl(f.wfd.get(), F_DUPFD_CLOEXEC, 0);
    if (f.werr) {
        errno = f.werr;
        return -1;
    }
    return openwalked(f.at, O_WRONLY);
}

} // namespace platform
