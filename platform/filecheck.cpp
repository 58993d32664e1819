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
    : path(std::move(o.path)), at(std::move(o.at)), fd(std::move(o.fd)), wfd(std::move(o.wfd)),
      werr(o.werr), made(o.made), data_end(o.data_end)
{
    o.made = false;
}

pwpath& pwpath::operator=(pwpath&& o) noexcept
{
    if (this != &o) {
        unmake();
        path = std::move(o.path);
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

namespace {

// Makes the missing file the walk ended at (f.at: its directory and name),
// exclusively and never through a link, opened for reading (and, with
// write, for writing too) and taken as made: 0, or the errno of the call
// that failed (EEXIST where another made it meanwhile).
int make_missing(pwpath& f, bool write)
{
    int fd = no_eintr([&] {
        return ::openat(f.at.dir.get(), f.at.name.c_str(),
                        (write ? O_RDWR : O_RDONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK |
                            O_NOCTTY | O_CLOEXEC,
                        0666);
    });
    if (fd < 0)
        return errno;
    f.fd = ufd(fd);
    f.made = true;
    f.at.node = ufd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (write)
        f.wfd = ufd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!f.at.node || (write && !f.wfd) || ::fstat(fd, &f.at.st) != 0)
        return errno;
    return 0;
}

// Walks path to its file; with create, a missing one is made (and walked
// to again where someone else made it meanwhile, a few times at most).
// 0 (with a refusal in why where the walk refused), or the errno of the
// call that failed (ENOENT: there is no such file).
int walk_or_make(const char* path, bool create, pwpath& f, refusal& why, bool write)
{
    for (int tries = 0;; ++tries) {
        walkres w = walkpath(path, f.at, why);
        if (w == walkres::refused)
            return 0;
        if (w == walkres::failed)
            return errno;
        if (w == walkres::ok)
            return 0;
        if (!create)
            return ENOENT;
        int made = make_missing(f, write);
        if (made != EEXIST || tries == 3)
            return made;
    }
}

// Opens the file a walk found, once it is seen to be one a run may read:
// checked on the path descriptor, before any open can have an effect.
// 0 (with a refusal in why where it is none a run may read), or the errno
// of the call that failed.
int open_found(const char* path, pwpath& f, refusal& why, bool write)
{
    if (!S_ISREG(f.at.st.st_mode) || pseudofs(f.at.node.get())) {
        why.what = refusal::kind::not_regular;
        why.path = path;
        why.mode = f.at.st.st_mode;
        return 0;
    }
    why = linkcheck(f.at, path);
    if (why)
        return 0;
    int fd = openwalked(f.at, O_RDONLY);
    if (fd < 0)
        return errno;
    f.fd = ufd(fd);
    if (!write && has_holes(f.fd.get())) {
        f.fd = ufd();
        why.what = refusal::kind::sparse;
        why.path = path;
        return 0;
    }
    if (write) {
        int w = openwalked(f.at, O_WRONLY);
        if (w < 0)
            f.werr = errno;
        else
            f.wfd = ufd(w);
    }
    return 0;
}

} // namespace

int openread(const char* path, bool create, pwpath& f, refusal& why, bool write)
{
    f = pwpath{};
    f.path = path;
    why = refusal{};
    int err = walk_or_make(path, create, f, why, write);
    if (err != 0 || why || f.made)
        return err;
    return open_found(path, f, why, write);
}

bool absent(const char* path)
{
    pathnode at;
    refusal why;
    return walkpath(path, at, why) == walkres::absent;
}

int stillthere(const pwpath& f, bool& there)
{
    there = false;
    struct stat st {};
    if (::fstat(f.fd.get(), &st) != 0)
        return errno;
    if (st.st_nlink == 0)
        return 0;
    pathnode again;
    refusal why;
    walkres w = walkpath(f.path.c_str(), again, why);
    int err = w == walkres::failed ? errno : 0;
    if (out_of_resources(err))
        return err;
    there = w == walkres::ok && same_file(again.st, st);
    return 0;
}

int reopenwrite(const pwpath& f, ufd& w)
{
    if (f.werr)
        return f.werr;
    int fd = f.wfd ? ::fcntl(f.wfd.get(), F_DUPFD_CLOEXEC, 0) : openwalked(f.at, O_WRONLY);
    if (fd < 0)
        return errno;
    w = ufd(fd);
    return 0;
}

} // namespace platform
