// Helpers for tests that run the pwset binary: a scratch directory, file
// contents, and running a program with its output captured.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Preloaded shims cannot come before the sanitizers' runtime: a test that
// needs one says so first.
#ifdef PWSET_SANITIZE
#define NEEDS_PRELOAD() GTEST_SKIP() << "preloaded shims do not mix with the sanitizers"
#else
#define NEEDS_PRELOAD() (void)0
#endif

namespace harness {

// Moves this process into a network namespace of its own (with a user
// namespace of its own when not root), where the update lock is private to
// it and its children. Where that is refused, says so in one line and
// leaves the process where it is.
void isolate();

// Bounds every file this process and its children write (RLIMIT_FSIZE,
// 1 GiB: well past the largest file a test makes), so that a runaway write
// fails its test instead of filling the disk.
void bound_writes();

// Enters one more private network namespace (in a child, before exec):
// a run there does not share the update lock with runs outside. False if
// refused.
bool own_network();

// A fresh directory, removed with everything in it when the object goes.
class scratch {
  public:
    scratch();
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Names in the directory, sorted.
    std::vector<std::string> names() const;

  private:
    std::string dir_;
};

std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& bytes);

struct result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct options {
    std::string cwd;                    // where the program runs
    std::optional<std::string> input;   // standard input (else /dev/null)
    std::vector<std::string> env;       // extra NAME=value entries
    std::function<void()> in_child;     // runs in the child before exec
    std::function<void(pid_t)> started; // runs in the parent after fork
};

// Runs argv[0] (a path) with argv, waits for it and returns what it did.
result run(const std::vector<std::string>& argv, const options& o);

// Runs the pwset binary built with the tests.
result pwset(const std::vector<std::string>& args, const options& o);
std::string pwset_path();

// Starts a program in the background. Its stdout goes to *out (the read end
// of a pipe, for the caller to close) when out is given, else to /dev/null
// like its stderr.
pid_t spawn(const std::vector<std::string>& argv, const options& o, int* out = nullptr);
// Reads fd until `word` has arrived or the end; true if it arrived.
bool await(int fd, const std::string& word);

// For options::in_child: the child's controlling terminal and standard
// descriptors become the pseudo-terminal's slave end.
std::function<void()> on_terminal(int slave, int master);

// Appends what a terminal's master fd shows to screen until `word` stands
// there at or after `from` (5 s at most for each read; none at all: what is
// there already, with an empty word); true if it came.
bool screen_until(int fd, std::string& screen, const std::string& word, std::size_t from = 0);
// Waits for a spawned program; returns the status as run() does.
int reap(pid_t pid);

// The lines of a rewritten file, each required to end in CR LF (a line
// without one fails the calling test).
std::vector<std::string> crlf_lines(const std::string& bytes);

// That a run touched nothing: the file in s still holds `before`, and it is
// the only name there (no temp file left).
void expect_untouched(const scratch& s, const std::string& file, const std::string& before,
                      const std::string& what = "");

// text as the forms with options say a failure: on standard error, each
// line as "pwset: LINE".
std::string as_error(const std::string& text);
// A failure with its reason as the forms with options say it, on one line:
// "pwset: HEADLINE: REASON." (the headline a line ending in ".\n").
std::string as_error(const std::string& headline, const std::string& reason);

// The crypt hash of pw under the salt that `hash` begins with.
std::string crypt_with_salt_of(const std::string& pw, const std::string& hash);

// True if `hash` is a traditional crypt hash of pw.
bool hash_matches(const std::string& pw, const std::string& hash);

// True if hash is what crypt makes of pw with hash as the setting: a hash
// of pw by any method ($apr1$ by openssl, which scripts/setup --tests installs).
bool verifies(const std::string& pw, const std::string& hash);

// A password file whose run replaces bob's entry between `lines` other
// entries, half before and half after it, and the new content it must get.
struct rewrite_fixture {
    std::string user = "bob";
    std::string pw;
    std::string before; // the password file
    std::string prefix; // the new content up to the new entry
    std::string suffix; // and after it
};
rewrite_fixture middle_entry(int lines, const std::string& pw);

// True if bytes is the complete new content, with a hash of f.pw.
bool is_new(const std::string& bytes, const rewrite_fixture& f);

// Holds the advisory lock on a password file, as a run in another network
// namespace would: a run of pwset waits for it with its temp file made.
class filelock {
  public:
    explicit filelock(const std::string& path);
    ~filelock();
    filelock(const filelock&) = delete;
    filelock& operator=(const filelock&) = delete;
    bool held() const { return fd_ >= 0; }
    void release();

  private:
    int fd_ = -1;
};

// The name of the one file in s other than `except`, waiting up to 5 s for
// it to appear; empty if none did.
std::string await_other(const scratch& s, const std::string& except = "pw");

// Whether path exists, waiting up to 5 s for it (a probe's mark, say).
bool appeared(const std::string& path);

// Whether a thread of process pid is blocked in system call nr (SYS_openat,
// say), waiting up to 5 s for one to get there.
bool blocked_in(pid_t pid, std::initializer_list<long> nrs);

// Whether run pid waits for a lock (blocked in a pause, in the queue or in
// the file lock), waiting up to 5 s for it to.
bool waits_for_lock(pid_t pid);

// A child blocked opening the FIFO at path for reading, as a site's
// listener would be, returned once it is in that open (read off
// /proc/PID/syscall, up to 5 s). It exits 0 if the first thing it reads is
// the byte fifo_released writes: never if anyone opened the FIFO for
// writing before.
pid_t fifo_reader(const std::string& path);
// Opens the FIFO at path for writing, writes that byte and reaps the reader:
// true if it was still waiting for its first writer.
bool fifo_released(pid_t reader, const std::string& path);

// Sends the byte 'L' and fds (at most two) over the connection c, as a
// hand-off of the update lock would; what sendmsg returns.
ssize_t send_fds(int c, std::initializer_list<int> fds);

// Milliseconds of the monotonic clock.
long long now_ms();

} // namespace harness
