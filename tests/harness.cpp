/*
 * Runs a command-line program as a child process and checks its output, exit status and effect on
 * files in a temporary directory. Both run() and spawn() go through start(), which wires up the
 * descriptors, forks and execs. run() drains the output and reaps the child itself, while a caller
 * of spawn() has to call reap(). The polling helpers watch /proc or a directory until another
 * process reaches some state, and give up after about five seconds. Further helpers compute
 * expected messages, hashes and file contents, or set up namespaces, locks, FIFOs and terminals.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace harness {

scratch::scratch()
{
    std::string t = (std::filesystem::temp_directory_path() / "pwset-test-XXXXXX").string();
    if (!mkdtemp(t.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = t;
}

scratch::~scratch()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> scratch::names() const
{
    std::vector<std::string> v;
    for (auto& e : std::filesystem::directory_iterator(dir_))
        v.push_back(e.path().filename().string());
    // Directory order is unspecified, so sorting lets callers compare the result with a fixed
    // list.
    std::sort(v.begin(), v.end());
    return v;
}

std::string slurp(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot read " + path);
    std::string s;
    char buf[1 << 16];
    // Reads until end of file rather than asking for the size first, because files under /proc,
    // which blocked_in() and fifo_reader() read this way, report a size of zero.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            throw std::runtime_error("cannot read " + path);
        }
        s.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return s;
}

void spit(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

namespace {

// The pointers refer into v, so v must outlive the result and stay unchanged. The closing null is
// the end mark execve needs.
std::vector<char*> cstrings(const std::vector<std::string>& v)
{
    std::vector<char*> c;
    for (auto& s : v)
        c.push_back(const_cast<char*>(s.c_str()));
    c.push_back(nullptr);
    return c;
}

std::vector<std::string> environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p)
        e.emplace_back(*p);
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
}

// Folds both ways of ending into one number, as a shell does: exit code 3 gives 3, death by
// SIGKILL (9) gives 137.
int decode(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// The parent keeps ownership of outfd and errfd and must close them itself. There is no PATH
// search, so argv[0] has to be a path.
pid_t start(const std::vector<std::string>& argv, const options& o, int outfd, int errfd)
{
    auto args = cstrings(argv);
    // The strings need a named variable here, since envp only points into them until execve.
    auto envs = environment(o.env);
    auto envp = cstrings(envs);
    int in = -1;
    // A memory file takes the whole input before the fork, so nobody has to feed a pipe while the
    // child runs. It must be rewound, because the child shares the file offset left behind by the
    // write.
    if (o.input) {
        in = memfd_create("input", MFD_CLOEXEC);
        if (in < 0 ||
            write(in, o.input->data(), o.input->size()) != static_cast<ssize_t>(o.input->size()) ||
            lseek(in, 0, SEEK_SET) != 0)
            throw std::runtime_error("cannot make the input");
    }
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execve while the
        // originals opened with O_CLOEXEC do not.
        dup2(outfd, 1);
        dup2(errfd, 2);
        dup2(in >= 0 ? in : open("/dev/null", O_RDONLY), 0);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
            _exit(120);
        // Runs after the standard descriptors are in place, so the hook can replace them, as the
        // one from on_terminal() does.
        if (o.in_child)
            o.in_child();
        execve(args[0], args.data(), envp.data());
        // _exit skips the exit handlers and buffered output inherited from the test process.
        // Status 121 marks a failed execve, 120 a failed chdir.
        _exit(121);
    }
    if (in >= 0)
        close(in);
    // Runs in the parent right after the fork; the child may not have reached execve yet.
    if (o.started)
        o.started(pid);
    return pid;
}

} // namespace

result run(const std::vector<std::string>& argv, const options& o)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = start(argv, o, out[1], err[1]);
    // The parent's copies of the write ends must go, or the reads below would never see end of
    // file.
    close(out[1]);
    close(err[1]);
    result r;
    // Both pipes are watched together: reading one to its end first could deadlock with a child
    // blocked on the other, full one.
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* dst[2] = {&r.out, &r.err};
    int open_ends = 2;
    while (open_ends) {
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has fd -1, which poll ignores. POLLHUP counts as readable because a
            // closed pipe with no data left may report nothing else.
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(p[i].fd);
                p[i].fd = -1;
                --open_ends;
            }
        }
    }
    r.status = reap(pid);
    return r;
}

std::string pwset_path()
{
    return PWSET_BIN;
}

result pwset(const std::vector<std::string>& args, const options& o)
{
    std::vector<std::string> argv{pwset_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, o);
}

// Returns without waiting. Standard error is discarded, and so is standard output unless out is
// given; then the caller owns the read end stored there and must close it.
pid_t spawn(const std::vector<std::string>& argv, const options& o, int* out)
{
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int p[2] = {-1, -1};
    if (out && pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = start(argv, o, out ? p[1] : devnull, devnull);
    close(devnull);
    if (out) {
        close(p[1]);
        *out = p[0];
    }
    return pid;
}

bool await(int fd, const std::string& word)
{
    std::string got;
    char c;
    // Reads one byte at a time so that whatever follows the word stays in the pipe for the next
    // reader. There is no time limit; false means end of file or a read error came first.
    while (got.find(word) == std::string::npos) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got.push_back(c);
    }
    return true;
}

int reap(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return decode(st);
}

// Splits at CR LF and drops the ends: "a\r\nb\r\n" gives "a" and "b", and empty input gives no
// lines. Text after the last CR LF fails the test and is left out of the result.
std::vector<std::string> crlf_lines(const std::string& bytes)
{
    std::vector<std::string> v;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t e = bytes.find("\r\n", at);
        EXPECT_NE(e, std::string::npos) << "a last line without CR LF: " << bytes.substr(at, 80);
        if (e == std::string::npos)
            break;
        v.push_back(bytes.substr(at, e - at));
        at = e + 2;
    }
    return v;
}

// The directory must hold exactly this one file, so a leftover temporary or lock file fails the
// check even if the content is intact.
void expect_untouched(const scratch& s, const std::string& file, const std::string& before,
                      const std::string& what)
{
    EXPECT_EQ(slurp(s.path(file)), before) << what << ": the file changed";
    EXPECT_EQ(s.names(), std::vector<std::string>{file}) << what << ": something left behind";
}

// Prefixes each line: "a\nb\n" becomes "pwset: a\npwset: b\n". A last line without LF gets the
// prefix but no LF.
std::string as_error(const std::string& text)
{
    std::string s;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t lf = text.find('\n', at);
        std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
        s += "pwset: " + text.substr(at, end - at);
        at = end;
    }
    return s;
}

// The headline must end in ".\n", which is cut off to make room for the reason: "Cannot open.\n"
// with "No such file" gives "pwset: Cannot open: No such file.\n". A reason that already ends in a
// full stop gets no second one.
std::string as_error(const std::string& headline, const std::string& reason)
{
    EXPECT_EQ(headline.substr(headline.size() - 2), ".\n") << headline;
    std::string line = headline.substr(0, headline.size() - 2) + ": " + reason;
    return "pwset: " + line + (line.back() == '.' ? "\n" : ".\n");
}

std::string crypt_with_salt_of(const std::string& pw, const std::string& hash)
{
    // The scheme reads eight characters at most; libcrypt refuses keys of
    // 512 and more outright.
    crypt_data cd{};
    const char* c = crypt_r(pw.substr(0, 8).c_str(), hash.substr(0, 2).c_str(), &cd);
    return c ? c : "";
}

bool hash_matches(const std::string& pw, const std::string& hash)
{
    // The length test also keeps an empty hash from matching the empty string that stands for a
    // failed crypt.
    return hash.size() == 13 && crypt_with_salt_of(pw, hash) == hash;
}

bool verifies(const std::string& pw, const std::string& hash)
{
    // libcrypt does not know $apr1$: the other tool an administrator has
    // at hand makes it from the same salt.
    if (hash.rfind("$apr1$", 0) == 0) {
        // The salt lies between the sixth character and the next '$': with that '$' at position 14
        // it is 14 - 6 = 8 characters long.
        std::string salt = hash.substr(6, hash.find('$', 6) - 6);
        result r = run({"/usr/bin/openssl", "passwd", "-apr1", "-salt", salt, pw}, {});
        return r.status == 0 && r.out == hash + "\n";
    }
    crypt_data cd{};
    // The whole hash serves as the setting, from which libcrypt takes the method and salt; a
    // correct password reproduces it exactly.
    const char* c = crypt_rn(pw.c_str(), hash.c_str(), &cd, sizeof cd);
    return !hash.empty() && c && hash == c;
}

// Builds a file with LF ends and, in prefix and suffix, the CR LF text expected around the new
// entry. With lines = 2, user0 goes to the prefix, the old entry follows it, and user1 goes to the
// suffix. lines must be at least 1, or no old entry is written.
rewrite_fixture middle_entry(int lines, const std::string& pw)
{
    rewrite_fixture f;
    f.pw = pw;
    // The suffix begins with the line end of the replaced entry itself.
    f.suffix = "\r\n";
    for (int i = 0; i < lines; ++i) {
        std::string line = "user" + std::to_string(i) + ":HASHHASHHASHH";
        if (i == lines / 2)
            f.before += f.user + ":OLDOLDOLDOLDO\n";
        f.before += line + "\n";
        (i < lines / 2 ? f.prefix : f.suffix) += line + "\r\n";
    }
    return f;
}

bool is_new(const std::string& bytes, const rewrite_fixture& f)
{
    std::size_t head = f.user.size() + 1;
    std::size_t entry = head + 13;
    // With the size settled first, the offsets used below are all within bytes.
    if (bytes.size() != f.prefix.size() + entry + f.suffix.size())
        return false;
    if (bytes.compare(0, f.prefix.size(), f.prefix) != 0 ||
        bytes.compare(f.prefix.size() + entry, std::string::npos, f.suffix) != 0 ||
        bytes.compare(f.prefix.size(), head, f.user + ":") != 0)
        return false;
    return hash_matches(f.pw, bytes.substr(f.prefix.size() + head, 13));
}

namespace {

bool put(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A single write matters: the kernel takes a uid_map or gid_map only as one whole write.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

} // namespace

// Affects the caller and the processes it forks later, so call it before starting any. A new user
// namespace also requires that the process has only one thread.
void isolate()
{
    // Read before unshare, because inside a new user namespace the ids show as the overflow id
    // until the maps are written.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int flags = CLONE_NEWNET | (uid == 0 ? 0 : CLONE_NEWUSER);
    if (unshare(flags) != 0) {
        std::fprintf(stderr,
                     "note: no private network namespace (%s): this test shares the machine's "
                     "update lock\n",
                     std::strerror(errno));
        return;
    }
    if (uid != 0) {
        // The same user inside as outside, so that file modes apply as before.
        put("/proc/self/setgroups", "deny");
        put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
        put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    }
}

void bound_writes()
{
    rlimit l{std::size_t{1} << 30, std::size_t{1} << 30};
    if (setrlimit(RLIMIT_FSIZE, &l) != 0)
        std::fprintf(stderr, "note: no file-size limit (%s)\n", std::strerror(errno));
}

// Unlike isolate(), adds no user namespace, so it returns false for a caller without the needed
// privilege.
bool own_network()
{
    return unshare(CLONE_NEWNET) == 0;
}

// Waits until the lock is free. If opening or locking fails, fd_ ends up as -1 and no lock is
// held.
filelock::filelock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0)
        release();
}

filelock::~filelock()
{
    release();
}

// Closing the descriptor drops the lock. Setting it to -1 makes a second call, such as the
// destructor's, harmless.
void filelock::release()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

std::string await_other(const scratch& s, const std::string& except)
{
    // 500 rounds of 10 ms make about five seconds; an empty string means no other name turned up.
    for (int i = 0; i < 500; ++i) {
        for (auto& n : s.names())
            if (n != except)
                return n;
        usleep(10000);
    }
    return "";
}

bool blocked_in(pid_t pid, std::initializer_list<long> nrs)
{
    // /proc/PID/task/TID/syscall starts with the number of the call the
    // thread is blocked in ("running" while it runs).
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
            std::string now;
            try {
                now = slurp(t.path() / "syscall");
            } catch (const std::runtime_error&) {
                continue; // a thread that ended meanwhile
            }
            // Skips "running" as well as the negative number shown for a thread blocked outside a
            // system call. stol then reads up to the first space.
            if (now.empty() || now[0] < '0' || now[0] > '9')
                continue;
            for (long nr : nrs)
                if (std::stol(now) == nr)
                    return true;
        }
        usleep(10000);
    }
    return false;
}

bool waits_for_lock(pid_t pid)
{
    // The pauses of the schedule, the wait in the queue, the file lock's.
    return blocked_in(pid, {SYS_nanosleep, SYS_clock_nanosleep, SYS_poll, SYS_ppoll, SYS_flock});
}

bool appeared(const std::string& path)
{
    struct stat st {};
    for (int i = 0; i < 500 && stat(path.c_str(), &st) != 0; ++i)
        usleep(10000);
    return stat(path.c_str(), &st) == 0;
}

// Sends at most the first two descriptors of the list; further ones are dropped.
ssize_t send_fds(int c, std::initializer_list<int> list)
{
    int fds[2] = {};
    std::size_t n = std::min<std::size_t>(list.size(), 2);
    std::copy_n(list.begin(), n, fds);
    // Descriptors travel over a stream socket only along with at least one byte of ordinary data.
    char byte = 'L';
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof fds)] = {};
    iovec v{&byte, 1};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = CMSG_SPACE(n * sizeof(int));
    cmsghdr* part = CMSG_FIRSTHDR(&m);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(n * sizeof(int));
    std::memcpy(CMSG_DATA(part), fds, n * sizeof(int));
    return sendmsg(c, &m, MSG_NOSIGNAL);
}

// Steady time never jumps with the wall clock; only differences between two values mean anything.
long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The child's open blocks until someone opens the FIFO for writing, and it exits with 0 only if
// the first byte it reads is 'T'. The pid must go to fifo_released() or reap().
pid_t fifo_reader(const std::string& path)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDONLY);
        char c = 0;
        _exit(fd >= 0 && read(fd, &c, 1) == 1 && c == 'T' ? 0 : 1);
    }
    // Blocked in open or openat, its first argument the FIFO's name.
    std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
    for (long long until = now_ms() + 5000; now_ms() < until;) {
        std::string now = slurp(syscall);
        // 257 is openat and 2 is open on x86-64; the trailing space keeps 2 from matching longer
        // numbers.
        if (now.rfind("257 ", 0) == 0 || now.rfind("2 ", 0) == 0)
            break;
        sched_yield();
    }
    return pid;
}

bool fifo_released(pid_t reader, const std::string& path)
{
    // A non-blocking open for writing fails when no process has the FIFO open for reading or waits
    // to, so a missing reader cannot hang the test. The reader is then killed, so that reap()
    // returns.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        (void)!write(fd, "T", 1);
        close(fd);
    } else {
        kill(reader, SIGKILL);
    }
    return reap(reader) == 0 && fd >= 0;
}

// Appends to screen until word appears at or after from, which lets a caller skip text matched
// earlier. The five seconds apply to each wait for data, not to the whole call. An empty word just
// collects what is ready and returns true.
bool screen_until(int fd, std::string& screen, const std::string& word, std::size_t from)
{
    while (word.empty() || screen.find(word, from) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, word.empty() ? 0 : 5000) <= 0)
            return word.empty();
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return word.empty();
        screen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Made to run in the child, between fork and execve, where closing master affects only the child's
// copy.
std::function<void()> on_terminal(int slave, int master)
{
    return [slave, master] {
        // Only a session leader without a terminal can take one as its controlling terminal, so
        // setsid has to precede the ioctl.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
    };
}

} // namespace harness
