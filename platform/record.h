// Small records kept on files themselves, in extended attributes: they go
// wherever the file goes and need no file of their own beside it.
//   user.pwset.pending  on the password file: an update of it is under way
//   user.pwset.for      on a temp file: which update its content is for.
//                       Only the temp file's owner can set it (the file is
//                       0600), so it is the proof that the password file's
//                       owner, who can write the first, cannot forge.
#pragma once

#include <cerrno>
#include <string>

namespace platform {

inline constexpr const char* record_name = "user.pwset.pending";
inline constexpr const char* proof_name = "user.pwset.for";

// Each call returns 0, or the errno of the failure: ENODATA when there is
// no such record on the file, ENOTSUP when the file system keeps no user
// attributes (EPERM from some network file systems counts as that too).

// Sets the attribute `name` on the open file fd (any open mode), replacing one there.
int record_set(int fd, const char* name, const std::string& value);

// Reads it into value, whatever its size.
int record_get(int fd, const char* name, std::string& value);

// Removes it.
int record_remove(int fd, const char* name);

// Whether err (from one of the above) means no record is there to be had:
// none was set, or the file system keeps none.
inline bool no_record(int err)
{
    return err == ENODATA || err == ENOTSUP;
}

} // namespace platform
