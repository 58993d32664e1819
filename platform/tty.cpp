#include "platform/tty.h"

#include "platform/fd.h"

#include <atomic>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

// The terminal whose echo is off, and its settings before; for the handler.
std::atomic<int> quiet{-1};
termios saved{};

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
    return ::tcsetattr(tty, TCSAFLUSH, &t) == 0;
}

} // namespace

bool tty_quiet(int tty)
{
    return echo_off(tty, "");
}

bool tty_ask(int tty, const char* prompt, std::string& line, std::size_t most)
{
    line.clear();
    if (!::isatty(tty))
        return false;
    bool ok = echo_off(tty, prompt);
    while (ok) {
        char c;
        ssize_t n = ::read(tty, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        if (c == '\n')
            break;
        if (line.size() < most)
            line.push_back(c);
    }
    tty_restore();
    if (!ok) {
        (void)writeall(tty, {"\n"});
        return false;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

void tty_restore()
{
    int fd = quiet.exchange(-1);
    if (fd >= 0)
        (void)::tcsetattr(fd, TCSAFLUSH, &saved);
}

} // namespace platform
