#include "tool/password.h"
#include "transaction/messages.h"

#include "platform/fd.h"
#include "platform/tty.h"
#include "pwfile/methods.h"
#include "pwfile/names.h"
#include "transaction/interrupt.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

using transaction::empty_password;
using transaction::failure;
using transaction::fault;
using transaction::install_interrupts;
using transaction::no_password;
using transaction::password_unread;
using transaction::secret;

namespace {

constexpr std::size_t room = 1024; // ahead of the longest password

// More than the longest password and its CR: enough to tell it is too long.
constexpr std::size_t most = pwfile::max_password + 2;
static_assert(most < room, "a password read never reallocates");

// Echo off, where fd is a terminal; the handlers that give it back set
// first.
bool quiet_terminal(int fd)
{
    if (!platform::is_terminal(fd))
        return false;
    install_interrupts(true);
    return platform::tty_quiet(fd);
}

// The password typed at the terminal tty after prompt, or why not.
failure ask(int tty, const char* prompt, secret& into)
{
    into.wipe();
    into.s.reserve(room);
    install_interrupts(true);
    int err = platform::tty_ask(tty, prompt, into.s, most);
    if (err == 0)
        return {};
    return password_unread(std::string("the terminal") + ": " +
                           (err == ENODATA ? "its input ended" : std::strerror(err)));
}

// The password typed at the terminal, and with confirm typed again the
// same.
failure typed(const char* prompt, bool confirm, secret& pw)
{
    platform::ufd own = platform::open_tty();
    int tty = own ? own.get() : STDIN_FILENO;
    if (failure f = ask(tty, prompt, pw))
        return f;
    if (!confirm)
        return {};
    secret again;
    if (failure f = ask(tty, "Re-type new password: ", again))
        return f;
    if (again.s != pw.s) {
        pw.wipe();
        return fault({"Passwords do not match.\n"});
    }
    return {};
}

// Reads from fd until a line end or the end: 0, or the errno of the read
// that failed. `any` tells whether a single byte came.
int firstline(int fd, secret& pw, bool& any)
{
    char buf[512];
    any = false;
    pw.s.reserve(room);
    for (;;) {
        ssize_t n = platform::read_some(fd, buf, sizeof buf);
        if (n < 0) {
            int err = errno;
            explicit_bzero(buf, sizeof buf);
            return err;
        }
        if (n == 0)
            break;
        any = true;
        const void* lf = std::memchr(buf, '\n', static_cast<std::size_t>(n));
        std::size_t k = lf ? static_cast<const char*>(lf) - buf : static_cast<std::size_t>(n);
        pw.append(buf, std::min(k, most - pw.s.size()));
        // Past the longest password that may be accepted, the rest does not
        // matter: it is refused, however much more would come.
        if (lf || pw.s.size() == most)
            break;
    }
    explicit_bzero(buf, sizeof buf);
    if (!pw.s.empty() && pw.s.back() == '\r')
        pw.s.pop_back();
    return 0;
}

} // namespace

failure read_password(const char* prompt, bool confirm, int fd, secret& pw)
{
    pw.wipe();
    if (fd < 0 && platform::is_terminal(STDIN_FILENO))
        return typed(prompt, confirm, pw);
    bool any = false;
    if (int err = firstline(fd >= 0 ? fd : STDIN_FILENO, pw, any))
        return password_unread(input_named(fd) + ": " + std::strerror(err));
    return any ? failure{} : no_password();
}

std::string input_named(int fd)
{
    return fd >= 0 ? "descriptor " + std::to_string(fd) : "standard input";
}

int read_all(int fd, secret& in)
{
    in.wipe();
    // Typed at a terminal, the lines must not show, after a stop either.
    bool typed = platform::is_terminal(fd);
    platform::stops_caught stops(typed);
    struct quiet {
        int fd;
        bool on;
        ~quiet()
        {
            if (on)
                platform::tty_restore();
        }
    } q{fd, quiet_terminal(fd)};
    // Read in place: a file whose size is known into room for all of it at
    // once, so that its text is neither copied nor moved.
    std::size_t each = std::size_t{64} * 1024;
    struct stat st {};
    if (platform::stat_fd(fd, st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        each = std::min(static_cast<std::size_t>(st.st_size) + 1, std::size_t{256} << 20);
    in.room(each);
    for (;;) {
        if (in.s.size() == in.s.capacity())
            in.room(each);
        std::size_t at = in.s.size();
        std::size_t most = std::min(in.s.capacity() - at, each);
        in.s.resize(at + most);
        ssize_t n = platform::read_some(fd, in.s.data() + at, most);
        int err = n < 0 ? errno : 0;
        in.s.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n <= 0)
            return err;
    }
}

void take_argument(char* arg, secret& pw)
{
    pw.s = arg;
    std::memset(arg, 0, pw.s.size());
}

failure get_password(char* arg, const char* prompt, bool confirm, int fd, secret& pw)
{
    if (arg)
        take_argument(arg, pw);
    else if (failure f = read_password(prompt, confirm, fd, pw))
        return f;
    if (pw.s.empty())
        return empty_password();
    return transaction::refusal(pwfile::badpassword(pw.s));
}

} // namespace tool
