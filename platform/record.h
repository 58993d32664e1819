// A small record kept on a file itself, in its extended attribute
// user.pwset.pending: it goes wherever the file goes and needs no file of
// its own beside it.
#pragma once

#include <string>

namespace platform {

inline constexpr const char* record_name = "user.pwset.pending";

enum class recres {
    ok,
    none,        // no record on the file
    unsupported, // the file system keeps no such attributes (or refuses this user them)
    failed,      // errno says why
};

// Sets the record on the open file fd (any open mode), replacing one there.
recres record_set(int fd, const std::string& value);

// Reads the record into value.
recres record_get(int fd, std::string& value);

// Removes it; none if there was none.
recres record_remove(int fd);

} // namespace platform
