#include "platform/tty.h"

#include "platform/fd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

ufd open_tty()
{
    return ufd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
}

namespace {

// The terminal whose echo is off, and its settings before; for the handler.
std::atomic<int> quiet{-1};
termios saved{};
// A prompt stands on it without its line's end (nothing typed has ended it).
std::atomic<bool> prompt_open{false};
// Set when the run was stopped at a prompt and has been continued.
volatile sig_atomic_t resumed = 0;

// Ctrl-Z at a prompt: the shell gets the terminal as it was (it keeps those
// settings, and gives them back at fg, echo on); the run stops here, and
// once continued the prompt asks again with echo off.
void stopped(int sig)
{
    int saved_errno = errno;
    int fd = quiet.load();
    if (fd >= 0)
        (void)::tcsetattr(fd, TCSANOW, &saved);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction mine {};
    (void)sigaction(sig, &dfl, &mine);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(sig);
    // Continued.
    (void)sigprocmask(SIG_BLOCK, &only, nullptr);
    (void)sigaction(sig, &mine, nullptr);
    resumed = 1;
    errno = saved_errno;
}

// The job-control stops caught while a prompt waits (without SA_RESTART:
// the read returns, and the prompt is asked again), put back as they were.
class stops_caught {
  public:
    stops_caught()
    {
        struct sigaction sa {};
        sa.sa_handler = stopped;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 3; ++i) {
            struct sigaction old {};
            // One ignored (by a shell without job control) stays ignored.
            if (sigaction(sigs[i], nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
                had_[i] = sigaction(sigs[i], &sa, &old_[i]) == 0;
        }
    }
    ~stops_caught()
    {
        for (int i = 0; i < 3; ++i)
            if (had_[i])
                (void)sigaction(sigs[i], &old_[i], nullptr);
    }
    stops_caught(const stops_caught&) = delete;
    stops_caught& operator=(const stops_caught&) = delete;

  private:
    static constexpr int sigs[3] = {SIGTSTP, SIGTTIN, SIGTTOU};
    struct sigaction old_[3]{};
    bool had_[3] = {};
};

// Echo off, the old settings kept for tty_restore; the prompt written
// first, so that nothing typed after it is shown.
bool echo_off(int tty, const char* prompt)
{
    termios t{};
    if (::tcgetattr(tty, &t) != 0)
        return false;
    saved = t;
    quiet.store(tty);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    t.c_lflag |= ECHONL;
    (void)writeall(tty, {prompt});
    if (*prompt)
        prompt_open = true;
    return ::tcsetattr(tty, TCSAFLUSH, &t) == 0;
}

} // namespace

bool tty_quiet(int tty)
{
    return echo_off(tty, "");
}

namespace {

// Reads a line typed at tty, echo off, into line (its first `most` bytes
// kept), up to its line feed; what was typed before a stop may have shown,
// and is asked for again. False at the end of the input (err 0) or on an
// error (err).
bool typed_line(int tty, const char* prompt, std::string& line, std::size_t most, int& err)
{
    for (;;) {
        char c;
        ssize_t n = ::read(tty, &c, 1);
        if (resumed) {
            resumed = 0;
            line.clear();
            if (!echo_off(tty, "\n")) {
                err = errno;
                return false;
            }
            (void)writeall(tty, {prompt});
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n == 0 ? 0 : errno;
            return false;
        }
        if (c == '\n') {
            prompt_open = false; // the terminal showed the line's end (ECHONL)
            return true;
        }
        if (line.size() < most)
            line.push_back(c);
    }
}

} // namespace

bool tty_ask(int tty, const char* prompt, std::string& line, std::size_t most)
{
    line.clear();
    if (!::isatty(tty))
        return false;
    stops_caught stops;
    resumed = 0;
    bool ok = echo_off(tty, prompt);
    int err = ok ? 0 : errno;
    if (ok)
        ok = typed_line(tty, prompt, line, most, err);
    tty_restore(); // a prompt still open gets its line's end
    if (!ok) {
        errno = err;
        return false;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

void tty_restore()
{
    int fd = quiet.exchange(-1);
    if (fd < 0)
        return;
    (void)::tcsetattr(fd, TCSAFLUSH, &saved);
    if (prompt_open.exchange(false))
        (void)writeall(fd, {"\n"});
}

bool tty_echoes_controls(int fd)
{
    termios t{};
    return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ECHOCTL);
}

} // namespace platform
