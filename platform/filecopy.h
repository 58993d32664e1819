// Overwriting a file's content with another file's content, in place.
#pragma once

#include <sys/types.h>

namespace platform {

// Makes the content of the file open for writing on dst the content of src
// from its start, byte for byte. The target keeps its inode, so its mode,
// owner, hard links and any symlink to it stay as they are. The space the
// new content needs is reserved before the first byte is overwritten, so a
// full file system fails the copy with the target untouched; every write is
// checked, the target is cut to the new length and flushed to disk before
// 0 is returned; otherwise the errno of the cause, and the target may hold
// part of the new content. Allocates nothing. dst stays open.
int filecopy(int src, int dst);

// Cuts the file open for writing on dst to its first size bytes and flushes
// it to disk: 0, or the errno of the cause (EINVAL, and nothing done, where
// that would not shorten it).
int filecut(int dst, off_t size);

} // namespace platform
