// Holds the real update lock, as a run of pwset does, for a test.
//   hold_lock MS   holds it for MS milliseconds, then exits without
//                  releasing it (the system frees it);
//   hold_lock      holds it until killed.
// Prints "held" once it has it; exits 1 if it cannot get it at once.
#include "platform/namedlock.h"
#include "tool/lock.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (platform::namedlock_try(tool::lock_name) < 0) {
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
    return 0;
}
