// Directory separators. Paths are rewritten to the platform's own separator
// before use; on Linux that is "/", so a path is used exactly as given.
#pragma once

namespace platform {

inline constexpr char dirsep = '/';

// Replaces every "/" in s with `to`, in place.
void tosep(char* s, char to = dirsep);

} // namespace platform
