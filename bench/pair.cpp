// Times commands in turns, one right after the other, so that all see the
// same state of the machine, and prints the median of each and, for each
// after the first, the median of the first's time over its own in the same
// turn.
//     pair RUNS SOURCE TARGET STDIN -- COMMAND-A... -- COMMAND-B... [-- COMMAND-C...]
// Before each run SOURCE is copied over TARGET, one and the same file for
// every command (a run that appends would otherwise grow it; a run that
// converts line ends would change what the next one reads), and standard
// input is STDIN ("-": /dev/null).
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
        std::fprintf(stderr, "usage: pair RUNS SOURCE TARGET STDIN -- A... -- B... [-- C...]\n");
        return 2;
    }
    int runs = std::atoi(argv[1]);
    std::vector<std::vector<char*>> cmds;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            cmds.emplace_back();
        else
            cmds.back().push_back(argv[i]);
    }
    for (auto& c : cmds)
        c.push_back(nullptr);
    std::vector<std::vector<double>> times(cmds.size());
    std::vector<std::vector<double>> ratios(cmds.size());
    for (int k = -3; k < runs; ++k) { // three to warm up
        // Every other turn in the other order, so that none is always the
        // first after the copy.
        std::vector<double> t(cmds.size());
        for (std::size_t j = 0; j < cmds.size(); ++j) {
            std::size_t c = k % 2 ? cmds.size() - 1 - j : j;
            if (!copy(argv[2], argv[3]))
                return 1;
            t[c] = timed(cmds[c], argv[4]);
        }
        if (k < 0)
            continue;
        for (std::size_t c = 0; c < cmds.size(); ++c) {
            times[c].push_back(t[c]);
            ratios[c].push_back(t[0] / t[c]);
        }
    }
    std::printf("%10.3f", median(times[0]) * 1000);
    for (std::size_t c = 1; c < cmds.size(); ++c)
        std::printf(" %10.3f %8.3f", median(times[c]) * 1000, median(ratios[c]));
    std::printf("\n");
    return 0;
}
