// Holds the real update lock, for a test.
//   hold_lock [MS]          as a pwset before the lock had a queue would: takes
//                           it at once (else prints "busy" and exits 1), holds
//                           it for MS milliseconds (or until killed), and exits
//                           without letting go (the system frees it);
//   hold_lock --queue [MS]  as pwset does: takes it on its schedule, waiting
//                           in the queue, holds it for MS milliseconds (or
//                           until killed), then lets go, handing it to the
//                           next in the queue.
// Prints "held" once it has it, and "letting go" just before it lets go.
#include "platform/namedlock.h"
#include "transaction/lock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    bool queue = argc > 1 && std::strcmp(argv[1], "--queue") == 0;
    if (queue) {
        --argc;
        ++argv;
        if (transaction::update_lock_acquire() != 0) {
            std::puts("busy");
            return 1;
        }
    } else if (int fd = -1; platform::namedlock_try(transaction::lock_name, fd) != 0) {
        std::puts("busy");
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    if (argc > 1)
        usleep(static_cast<useconds_t>(std::atol(argv[1])) * 1000);
    else
        for (;;)
            pause();
    // Said before the lock goes, so that whoever takes it next comes after.
    std::puts("letting go");
    std::fflush(stdout);
    if (queue)
        transaction::update_lock_release();
    return 0;
}
