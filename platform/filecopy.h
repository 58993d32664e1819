// Overwriting a file's content with another file's content, in place.
#pragma once

namespace platform {

enum class copyres {
    ok,
    open_failed,  // the target could not be opened: it is untouched
    write_failed, // the target may hold part of the new content
};

// Makes the content of the file at `path` the content of `src` from its
// start, byte for byte. The target keeps its inode, so its mode, owner, hard
// links and any symlink to it stay as they are. Every write is checked, the
// target is cut to the new length and flushed to disk before ok is returned.
// errno tells the cause of a failure.
copyres filecopy(int src, const char* path);

} // namespace platform
