#include "tool/run.h"

#include "platform/fd.h"
#include "platform/filecopy.h"
#include "platform/sep.h"
#include "platform/textio.h"
#include "platform/tmpname.h"
#include "tool/interrupt.h"
#include "tool/lock.h"
#include "tool/rewrite.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace tool {

namespace {

// Messages go out at once, each in one write, so that none is lost when the
// interrupt handler ends the process.
void say(const std::string& m)
{
    const char* s = m.data();
    std::size_t n = m.size();
    while (n) {
        ssize_t w = ::write(STDOUT_FILENO, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; // nobody to tell; the exit status still says it
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

struct lockguard {
    lockguard() = default;
    ~lockguard() { update_lock_release(); }
    lockguard(const lockguard&) = delete;
    lockguard& operator=(const lockguard&) = delete;
};

// The clear-text password lives here only, and is wiped at the end.
struct secret {
    std::string s;
    ~secret()
    {
        if (!s.empty())
            explicit_bzero(s.data(), s.size());
    }
};

// Ends a failed run: the temp file goes, and the message says why.
int fail(const std::string& why)
{
    const char* t = tn.load();
    std::string name = t ? t : "";
    say(why);
    if (!remove_temp())
        say("Could not remove temp file " + name + ".\n");
    return 1;
}

bool fsyncall(int fd)
{
    while (::fsync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

} // namespace

int run(int argc, char** argv)
{
    tn.store(nullptr);
    install_interrupts();
    if (argc != 4) {
        say("Wrong number of arguments\n");
        return 16;
    }
    const std::string user = argv[2];
    if (user.size() > 255) {
        say("User name is longer than 255 characters.\n");
        return 1;
    }
    // ":" would let the name choose the hash of another user's entry; a line
    // end would inject lines.
    if (user.find_first_of(":\r\n\x04") != std::string::npos) {
        say("User name must not contain ':' or a line end.\n");
        return 1;
    }
    secret pw{argv[3]};
    // Off the command line, where other local users can read it, for the
    // rest of the run (the lock may keep it waiting for many seconds).
    std::memset(argv[3], 0, pw.s.size());

    if (!update_lock_acquire()) {
        say("Cannot create mutex semaphore.\n");
        return 1;
    }
    lockguard held;

    char* path = argv[1];
    platform::tosep(path);
    static char tname[platform::tmpname_size];
    platform::ufd tfd;
    {
        hold_interrupts h;
        tfd = platform::ufd(platform::tmpcreate(tname));
        if (tfd)
            tn.store(tname);
    }
    if (!tfd) {
        say("Could not open temp file.\n");
        return 1;
    }
    platform::ufd pfd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!pfd)
        return fail(std::string("Could not open passwd file ") + path + " for reading.\n");

    rewritten r;
    bool written;
    {
        platform::tin f(pfd.get());
        platform::tout tfp(tfd.get());
        r = rewrite(f, tfp, user, pw.s);
        written = tfp.flush();
    }
    pfd.close();
    if (r == rewritten::read_failed)
        return fail(std::string("Could not read passwd file ") + path + ".\n");
    if (r == rewritten::hash_failed)
        return fail("Could not hash password.\n");
    // The temp file must be complete and on disk before it may replace the
    // password file's content: after this it is the copy to recover from.
    if (!written || !fsyncall(tfd.get()))
        return fail("Could not write temp file.\n");
    say(r == rewritten::replaced ? "Changing password for user " + user + "\n"
                                 : "Adding user " + user + "\n");

    // An interrupt now would leave the password file half written; it takes
    // effect once the copy is complete or has failed.
    hold_interrupts h;
    switch (platform::filecopy(tfd.get(), path)) {
    case platform::copyres::ok:
        break;
    case platform::copyres::open_failed:
        return fail(std::string("Could not open passwd file ") + path + " for writing.\n");
    case platform::copyres::write_failed:
        keep_temp();
        say(std::string("Could not write passwd file ") + path + "; its new content is kept in " +
            tname + ".\n");
        return 1;
    }
    tfd.close();
    // The password file is complete; only the cleaning up failed, which the
    // caller must hear of all the same.
    if (!remove_temp()) {
        say(std::string("Could not remove temp file ") + tname + ".\n");
        return 1;
    }
    return 0;
}

} // namespace tool
