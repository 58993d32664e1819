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

// The terminal whose echo is off, its settings before and with echo off;
// for the handler.
std::atomic<int> quiet{-1};
termios saved{};
termios hushed{};
// A prompt stands on it without its line's end (nothing typed has ended it).
std::atomic<bool> prompt_open{false};
// Set when the run was stopped with echo off and has been continued.
volatile sig_atomic_t resumed = 0;

// Ctrl-Z with echo off (at a prompt, or while a batch is typed): the shell
// gets the terminal as it was (bash keeps those settings and gives them back
// at fg; sh gives back nothing), and the run stops here. Once continued,
// echo is off again before anything more is read.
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
    if (fd >= 0)
        (void)::tcsetattr(fd, TCSANOW, &hushed);
    resumed = 1;
    errno = saved_errno;
}

// Echo off, the old settings kept for tty_restore; the prompt written
// first, so that nothing typed after it is shown.
bool echo_off(int tty, const char* prompt)
{
    termios t{};
    if (::tcgetattr(tty, &t) != 0)
        return false;
    saved = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    t.c_lflag |= ECHONL;
    hushed = t;
    quiet.store(tty);
    (void)writeall(tty, {prompt});
    if (*prompt)
        prompt_open = true;
    for (;;) {
        if (::tcsetattr(tty, TCSAFLUSH, &t) == 0)
            return true;
        // From the background the run stops here (SIGTTOU) until fg; then
        // the handler has turned echo off, and what is typed since is kept.
        if (errno != EINTR || resumed)
            return errno == EINTR;
    }
}

} // namespace

// Without SA_RESTART: a prompt's read returns, and it asks again.
stops_caught::stops_caught(bool catching)
{
    if (!catching)
        return;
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

stops_caught::~stops_caught()
{
    for (int i = 0; i < 3; ++i)
        if (had_[i])
            (void)sigaction(sigs[i], &old_[i], nullptr);
}

bool tty_quiet(int tty)
{
    return echo_off(tty, "");
}

namespace {

// Reads a line typed at tty, echo off, into line (its first `most` bytes
// kept), up to its line feed. Stopped and continued, the run asks again:
// what was typed before may have shown, and the prompt may be far up. What
// was typed until then is thrown away (echo is off again since the
// handler), and what is typed after the prompt is kept. 0; ENODATA at the
// end of the input; or the errno of the call that failed.
int typed_line(int tty, const char* prompt, std::string& line, std::size_t most)
{
    for (;;) {
        if (resumed) {
            resumed = 0;
            line.clear();
            bool hushed_again = no_eintr([&] { return ::tcsetattr(tty, TCSAFLUSH, &hushed); }) == 0;
            int err = hushed_again ? 0 : errno;
            (void)writeall(tty, {"\n", prompt});
            prompt_open = true;
            if (!hushed_again)
                return err;
            continue;
        }
        char c;
        ssize_t n = ::read(tty, &c, 1);
        if (resumed || (n < 0 && errno == EINTR))
            continue;
        if (n <= 0)
            return n == 0 ? ENODATA : errno;
        if (c == '\n') {
            prompt_open = false; // the terminal showed the line's end (ECHONL)
            return 0;
        }
        if (line.size() < most)
            line.push_back(c);
    }
}

} // namespace

int tty_ask(int tty, const char* prompt, std::string& line, std::size_t most)
{
    line.clear();
    if (!::isatty(tty))
        return errno;
    stops_caught stops(true);
    resumed = 0;
    int err = echo_off(tty, prompt) ? 0 : errno;
    if (err == 0)
        err = typed_line(tty, prompt, line, most);
    tty_restore(); // a prompt still open gets its line's end
    if (err != 0)
        return err;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return 0;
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
