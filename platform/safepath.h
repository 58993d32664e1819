// Finding a file by its path one name at a time, following only links that
// nobody but root, the caller and the owner of what they lead to could have
// made or put where they stand: a run as root in directories that other
// users own, or may write, must never be aimed by them at a file of root's
// or of another user's.
#pragma once

#include "platform/fd.h"

#include <string>
#include <sys/stat.h>

namespace platform {

// Where a walk ended.
struct pathnode {
    ufd dir;          // the directory that holds the name (O_PATH)
    std::string name; // that name, never a link
    ufd node;         // the file itself (O_PATH), or none when it is absent
    struct stat st {};
};

// What a walk or an open refused, and who controls it: the caller says it.
struct refusal {
    enum class kind {
        none,
        link_in_foreign_dir,  // a link whose directory is neither root's nor its owner's
        link_in_shared_dir,   // ... or is writable by group or others (and, if sticky, the
                              // link is neither root's nor the directory owner's)
        link_leads_elsewhere, // another user's link, which may lead only to what its owner owns
        links_unchecked,      // more than one link, and its directory cannot be checked
        links_foreign_dir,    // more than one link, its directory neither root's nor its owner's
        links_shared_dir,     // more than one link, its directory writable by group or others
    };
    kind what = kind::none;
    std::string path;    // the link as walked, or the file as named
    uid_t owner = 0;     // the link's owner
    uid_t dir_owner = 0; // the owner of the directory that holds it
    nlink_t links = 0;   // the file's links
    mode_t dir_mode = 0; // the mode of the directory that holds it
    explicit operator bool() const { return what != kind::none; }
};

// A user as a message names one: "uid N (name)", or "uid N" without a name.
std::string user_label(uid_t uid);

enum class walkres {
    ok,      // node is the file (of any type: the caller checks it)
    absent,  // the path's own last name does not exist: dir and name say where it would be
    failed,  // errno says why (ENOENT in a directory or a link on the way, EACCES, ELOOP...)
    refused, // a link on the way that someone else could have made: why says which
};

// Walks path from the current directory (or from "/"). Nothing on the way is
// opened but as a path (no open handler of a device runs, no FIFO is
// opened); at most 40 links are followed.
walkres walkpath(const char* path, pathnode& at, refusal& why);

// Looks at name in the directory dir (an absolute path), both opened as
// paths, never through a link: at holds them and the file's status. 0, or
// the errno that stopped it.
int lookat(const std::string& dir, const std::string& name, pathnode& at);

// The rule for a file with more than one link: its other names may be
// anywhere, so the directory that holds this one must be the file owner's or
// root's and writable by nobody else. None if it holds, else why not.
refusal linkcheck(const pathnode& at, const char* path);

// Opens the walked file for reading (flags added: O_NONBLOCK, O_NOCTTY,
// O_CLOEXEC) or writing, as the very inode that was walked to: through
// /proc/self/fd, or where there is no /proc by its name in its directory,
// checked to be that inode (EXDEV when the name now holds another).
int openwalked(const pathnode& at, int flags);

} // namespace platform
