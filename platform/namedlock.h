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
// lock's name and "\queue", where waiters connect in turn. Only the kernel
// makes a holder: a run holds the lock only while a socket of its own is
// bound to the name. A holder that lets go closes that socket first, then
// wakes the first waiter still connected, handing it the queue's listener so
// that the queue outlives it; the woken waiter binds the name itself. What
// comes through the queue (from anyone: the queue's name can be bound by any
// local user) only ever wakes a waiter, which then tries the name, and no
// call on it blocks. A listener is shared by whoever holds a descriptor of
// it, its blocking flag and its queue too, so a waiter takes one only from a
// process of its own user. A holder that ends without letting go (killed)
// hangs up on every waiter at once, as its sockets close: then they try the
// name.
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
    woken,    // the holder let go: try the name (listener set if the queue came too)
    hung_up,  // the other end is gone, or sent nothing of use: try the name
    time_out, // nothing within the time
};

// Waits up to ms milliseconds on a place in the queue of `name`. A listener
// handed over counts only if a process of this run's user sent it and it is
// the listening socket bound at the queue's name; it is made non-blocking.
// Every other descriptor received is closed.
waited namedlock_wait(const char* name, int place, int ms, int& listener);

// Wakes the first waiter still in listener's queue, handing it the listener;
// never blocks, whatever was done to the listener's flag. The caller has let the lock go first, and
// then closes its own descriptor of the listener. False if nobody was woken.
bool namedlock_handoff(int listener);

} // namespace platform
