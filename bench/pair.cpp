// Times two commands in pairs, one right after the other, so that both see
// the same state of the machine, and prints the median of each and the
// median of the ratios of the pairs.
//     pair RUNS SOURCE TARGET STDIN -- COMMAND-A... -- COMMAND-B...
// Before each run SOURCE is copied over TARGET (a run that appends would
// otherwise grow it), and standard input is STDIN ("-": /dev/null).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

bool copy(const char* from, const char* to)
{
    int in = ::open(from, O_RDONLY);
    int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0)
        return false;
    static char buf[1 << 20];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
        if (::write(out, buf, static_cast<size_t>(n)) != n)
            return false;
    ::close(in);
    return ::close(out) == 0;
}

// Seconds one run of argv took, its standard output and error discarded.
double timed(std::vector<char*>& argv, const char* input)
{
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open(std::strcmp(input, "-") == 0 ? "/dev/null" : input, O_RDONLY);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(in, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    auto t1 = std::chrono::steady_clock::now();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "pair: %s failed\n", argv[0]);
        std::exit(1);
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 8 || std::strcmp(argv[5], "--") != 0) {
        std::fprintf(stderr, "usage: pair RUNS SOURCE TARGET STDIN -- A... -- B...\n");
        return 2;
    }
    int runs = std::atoi(argv[1]);
    std::vector<char*> a;
    std::vector<char*> b;
    int i = 6;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        a.push_back(argv[i]);
    for (++i; i < argc; ++i)
        b.push_back(argv[i]);
    a.push_back(nullptr);
    b.push_back(nullptr);
    std::vector<double> ta;
    std::vector<double> tb;
    std::vector<double> ratio;
    for (int k = -3; k < runs; ++k) { // three to warm up
        if (!copy(argv[2], argv[3]))
            return 1;
        double x = timed(a, argv[4]);
        if (!copy(argv[2], argv[3]))
            return 1;
        double y = timed(b, argv[4]);
        if (k < 0)
            continue;
        ta.push_back(x);
        tb.push_back(y);
        ratio.push_back(x / y);
    }
    std::printf("%10.3f %10.3f %8.2f\n", median(ta) * 1000, median(tb) * 1000, median(ratio));
    return 0;
}
