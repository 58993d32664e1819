// A system-wide lock known by a name: one process at a time holds it, trying
// never blocks, and the kernel frees it however the holder ends, leaving
// nothing behind on disk.
//
// It is an abstract-namespace Unix socket bound to the name. Binding fails
// with EADDRINUSE while another socket holds that name, and the name is free
// again as soon as the holder's descriptor is closed, by close() or by the
// process ending. There is no file, so no permissions: every local user can
// take it, whoever took it first. (The abstract namespace belongs to the
// network namespace: processes in another one do not share the lock.)
#pragma once

namespace platform {

// Tries once to take the lock `name`. Returns the descriptor that holds it,
// or -1 with errno set (EADDRINUSE: another process holds it).
int namedlock_try(const char* name);

// Releases a lock taken by namedlock_try.
void namedlock_release(int fd);

} // namespace platform
