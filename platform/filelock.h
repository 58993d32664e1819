// An advisory lock on the password file itself, which every process that
// reaches the same file shares, whatever its network or mount namespace.
#pragma once

namespace platform {

enum class flockres {
    taken,
    busy,        // another process holds it
    unsupported, // the file system has no such locks (ENOLCK, EOPNOTSUPP...)
};

// Tries once, without blocking, to take an exclusive lock on the open file
// fd (read-only is enough). It lasts until every descriptor of that open
// file is closed.
flockres filelock_try(int fd);

} // namespace platform
