// Opening the password file: only a regular file on a real file system is
// ever read, and the copy back writes the very file that was read.
#pragma once

namespace platform {

enum class openres {
    ok,
    open_failed, // errno tells why (ENOENT: there is no such file)
    not_regular, // a directory, FIFO, device, socket, or a file of /proc, /sys...
};

// Opens path for reading without blocking (a FIFO does not hang the run) and
// without making a terminal the controlling one. On ok, fd is the open
// descriptor; otherwise it is -1 and nothing was read.
openres openread(const char* path, int& fd);

// Creates path as a new, empty regular file for reading: exclusively, never
// through a symlink planted at the name, mode 0666 less the umask.
int createread(const char* path);

// Opens for writing the file that fd (from openread) has open. Through
// /proc/self/fd the open reaches that same inode whatever path names now,
// and the usual permission checks apply; where /proc is missing, path is
// opened without blocking and must still be that file. -1 with errno set
// when it cannot be opened (EXDEV: path now names another file).
int reopenwrite(int fd, const char* path);

} // namespace platform
