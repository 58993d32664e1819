// Many runs of pwset at once on one small password file, against the same
// runs one after another: every update kept, every status 0, and the wall
// time of each.
//     concurrent PWSET N [--two-namespaces | --squatter]
// Runs in a network namespace of its own (so the machine's update lock is
// never touched); with --two-namespaces, half the runs start from a second
// one, where only the password file's own lock keeps them apart from the
// other half; with --squatter, a process of another uid (65534) listens on
// the queue's name first and never accepts.
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* pwset = nullptr;

double seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

pid_t start(int i)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        std::string user = "u" + std::to_string(i);
        std::string pw = "pw" + std::to_string(i);
        execl(pwset, pwset, "pw", user.c_str(), pw.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Starts runs [from, to) and waits for them; the number that failed.
int together(int from, int to)
{
    std::vector<pid_t> pids;
    for (int i = from; i < to; ++i)
        pids.push_back(start(i));
    int failed = 0;
    for (pid_t p : pids) {
        int st = 0;
        waitpid(p, &st, 0);
        failed += !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }
    return failed;
}

void fresh_file()
{
    FILE* f = std::fopen("pw", "w");
    for (int i = 0; i < 10; ++i)
        std::fprintf(f, "old%d:HASHHASHHASHH\n", i);
    std::fclose(f);
}

// Every user's entry there, once.
int missing(int n)
{
    FILE* f = std::fopen("pw", "r");
    std::vector<int> seen(static_cast<std::size_t>(n));
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        int u = -1;
        if (std::sscanf(line, "u%d:", &u) == 1 && u >= 0 && u < n)
            ++seen[static_cast<std::size_t>(u)];
    }
    std::fclose(f);
    int m = 0;
    for (int s : seen)
        m += s != 1;
    return m;
}

// Binds the queue's name, listens and accepts nobody, until killed.
pid_t squatter()
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const char name[] = "\\sem32\\mabrek\\queue";
        std::memcpy(a.sun_path + 1, name, sizeof name - 1);
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 1) != 0)
            _exit(3);
        (void)!write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    char c;
    close(ready[1]);
    bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ok ? pid : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: concurrent PWSET N [--two-namespaces]\n");
        return 2;
    }
    static char full[4096];
    pwset = realpath(argv[1], full) ? full : argv[1];
    int n = std::atoi(argv[2]);
    bool two = argc > 3 && std::strcmp(argv[3], "--two-namespaces") == 0;
    bool squat = argc > 3 && std::strcmp(argv[3], "--squatter") == 0;
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare");
        return 1;
    }
    pid_t squatting = squat ? squatter() : -1;
    if (squat && squatting < 0)
        return 1;
    char dir[] = "/dev/shm/pwset-concurrent-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        return 1;

    fresh_file();
    double t0 = seconds();
    int failed = 0;
    if (two) {
        pid_t other = fork();
        if (other == 0) {
            if (unshare(CLONE_NEWNET) != 0)
                _exit(100);
            _exit(together(n / 2, n) ? 1 : 0);
        }
        failed = together(0, n / 2);
        int st = 0;
        waitpid(other, &st, 0);
        failed += !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    } else {
        failed = together(0, n);
    }
    double at_once = seconds() - t0;
    int lost = missing(n);

    fresh_file();
    t0 = seconds();
    int seq_failed = 0;
    for (int i = 0; i < n; ++i)
        seq_failed += together(i, i + 1);
    double in_turn = seconds() - t0;

    std::printf("%6d %10.3f %10.3f %8.2f %7s %6d %6d\n", n, at_once, in_turn, at_once / in_turn,
                at_once <= 1.5 * in_turn + 0.05 ? "yes" : "NO", failed, lost);
    unlink("pw");
    rmdir(dir);
    if (squatting > 0)
        kill(squatting, SIGKILL);
    return failed || lost || seq_failed ? 1 : 0;
}
