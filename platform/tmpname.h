// Temporary files in the current directory, named "./" + eight decimal
// digits + ".tmp".
#pragma once

#include <string>

namespace platform {

// Room for "./NNNNNNNN.tmp" and its NUL.
inline constexpr int tmpname_size = 15;

// Creates a fresh temporary file for reading and writing, with mode 0600
// whatever the umask (never more), and returns its descriptor. The file is created
// exclusively: a name that exists (a file, a directory or a symlink, dangling
// or not) is skipped, never followed or truncated. The name is written to
// `name` before the file exists only in the sense that the caller may not
// rely on it until success. Returns -1 with errno set when no file could be
// created; EEXIST then means that every name tried was taken.
int tmpcreate(char (&name)[tmpname_size]);

// The same, trying the numbers from `start` on (tmpcreate starts at a number
// that differs between processes and runs).
int tmpcreate_from(char (&name)[tmpname_size], unsigned long start);

// The current directory's absolute path, for messages ("." if it has none).
std::string current_dir();

} // namespace platform
