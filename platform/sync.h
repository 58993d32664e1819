// Flushes to disk.
#pragma once

namespace platform {

// fsync, retried after EINTR: 0, or the errno that says the data may not be
// on disk.
int fsyncall(int fd);

// Flushes the directory entries of dir, which holds the open file `inside`
// (a file's name is not durable with its content under POSIX). A file
// system that cannot flush a directory (EINVAL) has nothing to flush; a
// directory that may be written but not read (EACCES) cannot be opened to
// flush, and the whole file system that holds `inside` is flushed instead.
int syncdir(const char* dir, int inside);

// The same for a directory held by a descriptor of any kind (O_PATH too).
int syncdirfd(int dir, int inside);

} // namespace platform
