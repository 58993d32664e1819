// Opening the password file: only a regular file on a real file system,
// reached by a path nobody else could have turned elsewhere, is ever read,
// and the copy back writes the very file that was read.
#pragma once

#include "platform/fd.h"
#include "platform/safepath.h"

#include <string>

namespace platform {

enum class openres {
    ok,
    open_failed, // errno tells why (ENOENT: there is no such file)
    not_regular, // a directory, FIFO, device, socket, or a file of /proc, /sys...
    refused,     // a link on the way, or a second name, that others control
    sparse,      // a hole before its end: reading it would only read zeros
};

// The password file as a run holds it. One the run created (-c) and leaves
// empty is removed again when this goes, through the directory it was made
// in, and only while its name still holds it: before the descriptor closes,
// so under the file lock taken on it.
struct pwpath {
    pathnode at;
    ufd fd;       // open for reading
    ufd wfd;      // open for writing, where asked for at the walk
    int werr = 0; // why it could not be (it is said when the write comes)
    bool made = false;
    off_t data_end = -1; // where its data ended, looked at under the locks (-1: not known)

    pwpath() = default;
    pwpath(pwpath&& o) noexcept;
    pwpath& operator=(pwpath&& o) noexcept;
    ~pwpath() { unmake(); }
    void keep() { made = false; }
    void unmake();
};

// Finds path by walking it (safepath.h) and opens it for reading without
// blocking and without making a terminal the controlling one; with create,
// a missing file is made first: exclusively, never through a link, mode
// 0666 less the umask. Nothing is opened but a regular file, and nothing
// is read from one with holes (a terabyte that costs its owner nothing). On
// refused, why says what was refused and who controls it.
// With write, the file is opened for writing too, there and then, from the
// walked descriptor: the write can never reach another file, nor open a
// FIFO renamed onto the name meanwhile. Its holes are then the caller's to
// look for, under its locks, just before it reads.
openres openread(const char* path, bool create, pwpath& f, refusal& why, bool write = false);

// The id of the group called name (or given by number); false if there is none.
bool group_named(const char* name, gid_t& gid);

// Gives the open file fd the group gid and mode 0640 (its owner reads and
// writes it, the group reads it), whatever the umask made it: 0, or the
// errno that stopped it.
int give_group(int fd, gid_t gid);

// Sets the offset of the open file fd back to its start: 0, or the errno of
// the failure.
int rewind(int fd);

// True if the open regular file fd has a hole before its end (lseek's
// SEEK_HOLE; its offset is left at 0). With data_end, where its data ends is
// left there too: the first hole, or its end (-1 where it has no map).
bool has_holes(int fd, off_t* data_end = nullptr);

// True if path's own last name is what is missing (with -c it would be
// made), not a directory on the way or a permission.
bool absent(const char* path);

// Whether the file f holds is still linked and path, walked again, still
// leads to it (a run that waited for its lock may find it replaced).
enum class still {
    there,
    replaced, // removed, or the path leads elsewhere now
    failed,   // it cannot be told: errno says why (out_of_resources, or fstat's)
};
still stillthere(const char* path, const pwpath& f);

// Opens for writing the file that f has open for reading: that same inode
// whatever its name holds now, with the usual permission checks (made at the
// walk where it was opened for writing then). -1 with errno set when it
// cannot be opened (EXDEV: its name now holds another).
int reopenwrite(const pwpath& f);

} // namespace platform
