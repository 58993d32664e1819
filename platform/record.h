// Small records kept on files themselves, in extended attributes: they go
// wherever the file goes and need no file of their own beside it.
//   user.pwset.pending  on the password file: an update of it is under way
//   user.pwset.for      on a temp file: which update its content is for.
//                       Only the temp file's owner can set it (the file is
//                       0600), so it is the proof that the password file's
//                       owner, who can write the first, cannot forge.
#pragma once

#include <string>

namespace platform {

inline constexpr const char* record_name = "user.pwset.pending";
inline constexpr const char* proof_name = "user.pwset.for";

enum class recres {
    ok,
    none,        // no such record on the file
    unsupported, // the file system keeps no user attributes (ENOTSUP, EPERM)
    failed,      // errno says why
};

// Sets the attribute `name` on the open file fd (any open mode), replacing one there.
recres record_set(int fd, const char* name, const std::string& value);

// Reads it into value, whatever its size.
recres record_get(int fd, const char* name, std::string& value);

// Removes it; none if there was none.
recres record_remove(int fd, const char* name);

} // namespace platform
