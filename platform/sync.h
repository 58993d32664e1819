// Flushes to disk.
#pragma once

namespace platform {

// fsync, retried after EINTR. False if the data may not be on disk.
bool fsyncall(int fd);

// Flushes the directory entries of dir (a file's name is not durable with
// its content under POSIX). A file system that cannot flush a directory
// (EINVAL) has nothing to flush; a directory that may not be read (EACCES)
// cannot be opened to flush, and is left as it is.
bool syncdir(const char* dir);

} // namespace platform
