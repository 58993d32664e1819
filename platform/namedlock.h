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
//
// Waiting for it: the holder also listens on a second abstract name, the
// lock's name and "\queue", where waiters connect in turn. A holder that
// lets go hands both sockets, the lock's and the listening one with its
// queue, to the first waiter still connected, so that the name never comes
// free in between and waiters are served in the order they came. A holder
// that ends without letting go (killed) hangs up on every waiter at once, as
// its sockets close: then they try the name again.
#pragma once

namespace platform {

// Tries once to take the lock `name`. Returns the descriptor that holds it,
// or -1 with errno set (EADDRINUSE: another process holds it).
int namedlock_try(const char* name);

// Releases a lock taken by namedlock_try.
void namedlock_release(int fd);

// The holder's listening socket for the waiters of `name`, or -1 (a name in
// use: another holder's, being let go; nothing depends on it).
int namedlock_listen(const char* name);

// A waiter's place in the queue of `name`: a socket connected to the
// holder's listener, or -1 when there is none (a holder of an older pwset
// that does not listen, or one that has just let go).
int namedlock_queue(const char* name);

enum class waited {
    handed,   // the lock is this process's now: lock and listener set
    hung_up,  // the holder is gone without handing the lock over
    time_out, // nothing within the time
};

// Waits up to ms milliseconds on a place in the queue of `name`. What is
// handed over counts only if it is the lock of that name and its queue.
waited namedlock_wait(const char* name, int place, int ms, int& lock, int& listener);

// Hands lock and listener to the first waiter still in listener's queue;
// the caller then closes its own descriptors of both, which frees the name
// only if nobody took them. False if nobody did.
bool namedlock_handoff(int lock, int listener);

} // namespace platform
