#include "transaction/open.h"
#include "transaction/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace transaction {

namespace {

// Who a directory's mode lets put a name in it besides its owner.
const char* writers(mode_t mode)
{
    bool group = mode & S_IWGRP;
    bool others = mode & S_IWOTH;
    return group && others ? "its group and others" : group ? "its group" : "others";
}

// A link in a directory others may write: which bits let whom put a name
// there, and for a sticky one, why the link is not of those it protects.
std::string in_shared_dir(const platform::refusal& r)
{
    bool sticky = r.dir_mode & S_ISVTX;
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.dir_mode & 07777));
    std::string s = "a symbolic link owned by " + platform::user_label(r.owner) + ", in a " +
                    (sticky ? "sticky " : "") + "directory owned by " +
                    platform::user_label(r.dir_owner) + " that " + writers(r.dir_mode) +
                    " may write (mode " + mode + ")";
    if (sticky)
        s += ", and the link is neither root's nor the directory owner's";
    return s;
}

// The link refused, and whose it and its directory are.
std::string link_of(const platform::refusal& r)
{
    return "a symbolic link owned by " + platform::user_label(r.owner) +
           ", in a directory owned by " + platform::user_label(r.dir_owner);
}

// What a refusal says, for the path's owners, who can mend it.
std::string refused(const platform::refusal& r)
{
    using k = platform::refusal::kind;
    // The path as walked holds the names of links' targets: shown escaped.
    std::string s = "refused " + shown(r.path) + ": ";
    std::string links = std::to_string(r.links);
    switch (r.what) {
    case k::link_in_foreign_dir:
        return s + link_of(r);
    case k::link_leads_elsewhere:
        return s + link_of(r) + ", may lead only to what its owner owns";
    case k::link_in_shared_dir:
        return s + in_shared_dir(r);
    case k::links_unchecked:
        return s + "it has more than one link, and its directory cannot be checked";
    case k::links_foreign_dir:
        return s + "it has " + links + " links, and the directory that holds it is owned by " +
               platform::user_label(r.dir_owner) + ", not by root or the file's owner";
    case k::links_shared_dir:
        return s + "it has " + links +
               " links, and the directory that holds it is writable by group or others";
    case k::none:
    case k::not_regular:
    case k::sparse:
        break; // no link or name: said on their own
    }
    return s;
}

// What a file that is no regular one is, by its mode, for its refusal.
const char* not_a_file(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory, not a password file";
    if (S_ISFIFO(mode))
        return "a FIFO, not a password file";
    if (S_ISSOCK(mode))
        return "a socket, not a password file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device, not a password file";
    if (S_ISREG(mode))
        return "a file of the kernel's (/proc, /sys and the like), not a password file";
    return "not a regular file";
}

// The first directory of path that does not exist, or "" if none is
// missing (the file's own name is, or something else is wrong).
std::string missing_dir(const char* path)
{
    std::string_view p(path);
    for (std::size_t slash = p.find('/', 1); slash != std::string_view::npos;
         slash = p.find('/', slash + 1)) {
        if (p[slash - 1] == '/')
            continue; // "a//b": the same directory again
        std::string dir(p.substr(0, slash));
        if (platform::absent(dir.c_str()))
            return dir;
    }
    return "";
}

// Why the open failed, for whoever mends it: the file or a directory
// missing, a permission.
failure unopened(const char* path, bool create, int err)
{
    failure r = unopenable(path, "reading");
    std::string dir = err == ENOENT ? missing_dir(path) : "";
    if (!dir.empty())
        r.note = "directory " + dir + " does not exist";
    else if (err == ENOENT && !create && platform::absent(path))
        r.note = std::string(std::strerror(err)) + " (use -c to create it)";
    else
        r.note = unopened_why(err);
    return r;
}

} // namespace

failure open_pwfile(const char* path, bool create, platform::pwpath& f, bool write)
{
    platform::refusal why;
    if (int err = platform::openread(path, create, f, why, write))
        return unopened(path, create, err);
    if (!why)
        return {};
    if (why.what == platform::refusal::kind::sparse)
        return sparse(path);
    failure r = unreadable(path);
    // A link or a name: the path's owners can mend this, and it says where.
    r.note = why.what == platform::refusal::kind::not_regular ? not_a_file(why.mode) : refused(why);
    return r;
}

} // namespace transaction
