// The hand-off of the update lock and of the password file's lock: from
// the moment a holder lets go to the moment the run waiting for it holds
// it, over many rounds; the median and the 99th percentile.
//     handoff [ROUNDS]
// Runs in a network namespace of its own.
#include "platform/fd.h"
#include "transaction/lock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

long long now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// One round: the waiter is started before this process takes the lock (so
// that it shares none of its descriptors), told to go once the lock is
// taken, queues, and reports when it holds it.
template <class Take, class LetGo, class Wait> double round(Take take, LetGo let_go, Wait wait)
{
    int p[2];
    int go[2];
    if (pipe(p) != 0 || pipe(go) != 0)
        std::exit(1);
    pid_t w = fork();
    if (w == 0) {
        char c;
        (void)!read(go[0], &c, 1);
        wait();
        long long t = now_ns();
        (void)!write(p[1], &t, sizeof t);
        _exit(0);
    }
    take();
    (void)!write(go[1], "g", 1);
    usleep(20000); // it waits in line by now
    long long t0 = now_ns();
    let_go();
    long long t1 = 0;
    (void)!read(p[0], &t1, sizeof t1);
    waitpid(w, nullptr, 0);
    for (int fd : {p[0], p[1], go[0], go[1]})
        close(fd);
    return static_cast<double>(t1 - t0) / 1e6;
}

void report(const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    std::printf("%-36s %8.3f %8.3f %8.3f\n", what, ms[ms.size() / 2], ms[ms.size() * 99 / 100],
                ms.back());
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare");
        return 1;
    }
    std::printf("%-36s %8s %8s %8s\n", "lock (ms from release to held)", "median", "p99", "max");
    std::vector<double> named;
    for (int i = 0; i < rounds; ++i)
        named.push_back(round([] { (void)transaction::update_lock_acquire(); },
                              [] { transaction::update_lock_release(); },
                              [] {
                                  if (transaction::update_lock_acquire() != 0)
                                      _exit(1);
                              }));
    report("update lock, handed on", named);

    char path[] = "/dev/shm/pwset-handoff-XXXXXX";
    int tmp = mkstemp(path);
    close(tmp);
    std::vector<double> file;
    int held = -1;
    for (int i = 0; i < rounds; ++i)
        file.push_back(round(
            [&] {
                held = open(path, O_RDONLY);
                (void)!flock(held, LOCK_EX);
            },
            [&] { close(held); },
            [&] {
                int fd = open(path, O_RDONLY);
                if (!transaction::file_lock_acquire(fd))
                    _exit(1);
            }));
    report("file lock, let go", file);
    unlink(path);
    return 0;
}
