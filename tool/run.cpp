#include "tool/run.h"

#include "platform/checksum.h"
#include "platform/fd.h"
#include "platform/filecheck.h"
#include "platform/filecopy.h"
#include "platform/sep.h"
#include "platform/startup.h"
#include "platform/sync.h"
#include "platform/textio.h"
#include "platform/tmpname.h"
#include "pwfile/entry.h"
#include "pwfile/lines.h"
#include "pwfile/methods.h"
#include "tool/cmdline.h"
#include "tool/interrupt.h"
#include "tool/lock.h"
#include "tool/password.h"
#include "tool/pending.h"
#include "tool/rewrite.h"
#include "tool/say.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#ifndef PWSET_VERSION
#define PWSET_VERSION "0"
#endif

namespace tool {

namespace {

constexpr std::string_view usage_line =
    "usage: pwset [-c] [-m METHOD] [-C COST] FILE USER [PASSWORD] | -b FILE | -D FILE USER | "
    "-v FILE USER | -n USER [PASSWORD] | --restored FILE | -h | -V\n";

constexpr std::string_view help_text =
    "pwset sets a user's password in a web server's password file of user:hash lines.\n"
    "\n"
    "  pwset FILE USER PASSWORD     set USER's password (DES, salt from the clock)\n"
    "  pwset [-c] [-m METHOD] [-C COST] FILE USER [PASSWORD]\n"
    "                               set USER's password, read from standard input\n"
    "  pwset [-c] [-m METHOD] [-C COST] -b FILE\n"
    "                               set many: USER:PASSWORD lines on standard input\n"
    "  pwset -D FILE USER           delete every entry of USER\n"
    "  pwset -v FILE USER           verify USER's password, read from standard input\n"
    "  pwset -n [-m METHOD] [-C COST] USER [PASSWORD]\n"
    "                               print USER's new entry; no file is touched\n"
    "  pwset --restored FILE        FILE was restored from a backup after an interrupted\n"
    "                               update was lost: clear the record of that update\n"
    "\n"
    "  -c         create FILE if it does not exist\n"
    "  -m METHOD  des (default), md5, sha256, sha512, bcrypt, yescrypt\n"
    "  -C COST    the method's cost (rounds); 0 or none: its default\n"
    "  -h, --help     this text        -V, --version  the version\n"
    "\n"
    "Exit status: 0 done, 1 failure, 3 verification failed, 4 no such user, 16 usage.\n";

struct lockguard {
    lockguard() = default;
    ~lockguard() { update_lock_release(); }
    lockguard(const lockguard&) = delete;
    lockguard& operator=(const lockguard&) = delete;
};

// Ends a failed run: the temp file goes, and the message says why.
int fail(int status, std::initializer_list<std::string_view> why)
{
    char name[platform::tmpname_size] = {};
    if (const char* t = tn.load())
        std::strncpy(name, t, sizeof name - 1);
    say(why);
    if (!remove_temp()) {
        say({"Could not remove temp file ", name, ".\n"});
        return 1;
    }
    return status;
}

int fail(std::initializer_list<std::string_view> why)
{
    return fail(1, why);
}

// A user name that can stand as the key of an entry, or the message that
// says why not.
const char* badname(std::string_view user)
{
    if (user.size() > 255)
        return "User name is longer than 255 characters.\n";
    // ":" would let the name choose the hash of another user's entry; a line
    // end would inject lines.
    if (user.find_first_of(":\r\n\x04") != std::string_view::npos)
        return "User name must not contain ':' or a line end.\n";
    // Such a line is a comment: the user could never have an entry.
    if (!user.empty() && user[0] == '#')
        return "User name must not begin with '#'.\n";
    return nullptr;
}

// Opens the password file for the rewrite, or says why not.
bool open_pwfile(const char* path, bool create, platform::pwpath& f)
{
    std::string why;
    switch (platform::openread(path, create, f, why)) {
    case platform::openres::ok:
        return true;
    case platform::openres::refused:
        // The path's owners can mend this; the one line tells them where.
        warn({"pwset: ", why});
        [[fallthrough]];
    case platform::openres::not_regular:
        say({"Could not read passwd file ", path, ".\n"});
        return false;
    case platform::openres::open_failed:
        break;
    }
    say({"Could not open passwd file ", path, " for reading.\n"});
    return false;
}

// Opens and locks the password file. A run that waited for the file lock
// may find that the file it holds was removed or replaced meanwhile (a
// failed -c run of another namespace takes its empty file back): it starts
// again on what the path names now, and never writes into a file that is
// gone.
bool open_and_lock(const char* path, bool create, platform::pwpath& f)
{
    for (int tries = 0; tries < 5; ++tries) {
        if (!open_pwfile(path, create, f))
            return false;
        // Held on the descriptor read through, until it closes after the copy.
        if (!file_lock_acquire(f.fd.get())) {
            say({"Cannot create mutex semaphore.\n"});
            return false;
        }
        if (platform::stillthere(path, f))
            return true;
        f = platform::pwpath{};
    }
    say({"Could not open passwd file ", path, " for reading.\n"});
    return false;
}

// The writing forms' run, under the lock: the password file rewritten
// through the temp file with the edits, and copied back in place.
// The update lock, or the message of its failure.
bool take_update_lock()
{
    int why = 0;
    if (update_lock_acquire(why))
        return true;
    say({"Cannot create mutex semaphore.\n"});
    if (why)
        warn({"pwset: the update lock cannot be made: ", std::strerror(why), "\n"});
    return false;
}

int update(char* path, bool create, std::vector<edit>& edits, bool deleting)
{
    if (!take_update_lock())
        return 1;
    lockguard held;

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
        say({"Could not open temp file.\n"});
        return 1;
    }
    platform::pwpath pf;
    if (!open_and_lock(path, create, pf))
        return fail({});
    if (int st = finish_interrupted(path, pf))
        return fail(st, {});
    int pfd = pf.fd.get();

    bool read;
    bool written;
    platform::checksum sum;
    {
        platform::tin f(pfd);
        platform::tout tfp(tfd.get());
        tfp.sum_into(&sum);
        read = rewrite(f, tfp, edits);
        written = tfp.flush();
    }
    if (!read)
        return fail({"Could not read passwd file ", path, ".\n"});
    // The temp file, and its name, must be on disk before it may replace
    // the password file's content: after this it is the copy to recover from.
    if (!written || !platform::fsyncall(tfd.get()) || !platform::syncdir(".", tfd.get()))
        return fail({"Could not write temp file.\n"});
    if (deleting && edits[0].found == 0)
        return fail(4, {"User ", edits[0].user, " not found.\n"});
    {
        sayings out; // a batch says thousands of lines
        for (const edit& e : edits) {
            if (deleting)
                out.add({"Deleting user ", e.user, "\n"});
            else if (e.found)
                out.add({"Changing password for user ", e.user, "\n"});
            else
                out.add({"Adding user ", e.user, "\n"});
        }
    }

    // An interrupt now would leave the password file half written; it takes
    // effect once the copy is complete or has failed.
    hold_interrupts h;
    platform::ufd wfd(platform::reopenwrite(pf));
    if (!wfd)
        return fail({"Could not open passwd file ", path, " for writing.\n"});
    // From the record on, the temp file is the copy a later run completes
    // the update from, should this one never finish it.
    bool kept = false;
    switch (mark(pf, tfd.get(), tname, sum.hex())) {
    case marked::set:
    case marked::unsupported:
        break;
    case marked::failed:
        kept = true;
        break;
    }
    if (kept || !platform::filecopy(tfd.get(), wfd.get()) || !wfd.close() ||
        (pf.made && !platform::syncdirfd(pf.at.dir.get(), pfd))) {
        keep_temp();
        pf.keep();
        say({"Could not write passwd file ", path, "; its new content is kept in ", tname, ".\n"});
        return 1;
    }
    pf.keep();
    unmark(pf);
    // The password file is complete; only the cleaning up failed, which the
    // caller must hear of all the same. A removal not on disk could bring
    // the stale copy back after a power loss.
    if (!remove_temp() || !platform::syncdir(".", tfd.get())) {
        say({"Could not remove temp file ", tname, ".\n"});
        return 1;
    }
    return 0;
}

// Copies a password argument and wipes it off the command line, where other
// local users can read it, for the rest of the run (the lock may keep it
// waiting for many seconds).
void take_argument(char* arg, secret& pw)
{
    pw.s = arg;
    std::memset(arg, 0, pw.s.size());
}

// Checks a password for the option forms' methods.
const char* badpassword(const secret& pw)
{
    if (pw.s.size() > pwfile::max_password)
        return "Password is longer than 511 characters.\n";
    if (pw.s.find('\0') != std::string::npos)
        return "Password must not contain a NUL byte.\n";
    return nullptr;
}

// The password of a one-user option form: the argument, or read. 0 when
// pw holds it, else the exit status, the message said.
int get_password(char* arg, const char* prompt, bool confirm, secret& pw)
{
    if (arg) {
        take_argument(arg, pw);
    } else {
        switch (read_password(prompt, confirm, pw)) {
        case pwread::ok:
            break;
        case pwread::none:
            say({"No password given.\n"});
            return 1;
        case pwread::mismatch:
            say({"Passwords do not match.\n"});
            return 1;
        case pwread::failed:
            say({"Could not read the password.\n"});
            return 1;
        }
    }
    if (const char* why = badpassword(pw)) {
        say({why});
        return 1;
    }
    return 0;
}

// The method and cost of an option form, checked before anything is read.
const pwfile::method* get_method(const call& c)
{
    const pwfile::method* m = pwfile::find_method(c.method);
    if (!m) {
        say({"Unknown hash method ", c.method, " (there are ", pwfile::method_names(), ").\n"});
        return nullptr;
    }
    if (c.cost && m->high == 0) {
        say({"Hash method ", m->name, " takes no cost.\n"});
        return nullptr;
    }
    if (c.cost && (c.cost < m->low || c.cost > m->high)) {
        say({"Cost ", std::to_string(c.cost), " is out of range for ", m->name, " (",
             std::to_string(m->low), " to ", std::to_string(m->high), ").\n"});
        return nullptr;
    }
    return m;
}

// Says what went wrong with a hash; 0 when it was made.
int hashed(pwfile::hashres r, const pwfile::method& m, unsigned long cost)
{
    switch (r) {
    case pwfile::hashres::ok:
        return 0;
    case pwfile::hashres::unsupported:
        say({"Hash method ", m.name, " is not offered by this system's libcrypt.\n"});
        return 1;
    case pwfile::hashres::bad_cost:
        say({"Cost ", std::to_string(cost), " is out of range for ", m.name, ".\n"});
        return 1;
    case pwfile::hashres::failed:
        break;
    }
    say({"Could not hash password.\n"});
    return 1;
}

void warn_des(const pwfile::method& m)
{
    if (m.prefix[0] == '\0')
        warn({"Warning: only the first eight characters of a password count with des.\n"});
}

// Makes "user:hash" with an option form's method. 0 or the exit status.
int make_entry(const pwfile::method& m, unsigned long cost, const std::string& user,
               const secret& pw, std::string& entry)
{
    if (pw.s.size() > 8)
        warn_des(m);
    pwfile::hashspace space;
    std::string hash;
    int st = hashed(pwfile::hash_password(m, cost, pw.s, hash, space), m, cost);
    if (st == 0)
        entry = user + ":" + hash;
    return st;
}

struct item {
    std::string_view user;
    std::string_view pw;
};

// Hashes every item's password into its edit's entry, on as many threads as
// there are cores (a batch of traditional hashes is mostly hashing), each
// taking a run of items of its own.
void hash_all(const std::vector<item>& items, const pwfile::method& m, unsigned long cost,
              std::vector<edit>& edits, std::vector<pwfile::hashres>& res)
{
    std::atomic<bool> oom{false};
    std::size_t n = items.size();
    std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
    threads = std::min(threads, n / 256 + 1);
    // Users are taken a few at a time by whichever thread is free, so that
    // one started late or slowed down holds up none of the others.
    constexpr std::size_t few = 16;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        try {
            pwfile::hashspace space;
            secret pw;
            std::string hash;
            for (std::size_t from; (from = next.fetch_add(few)) < n;) {
                for (std::size_t i = from; i < std::min(from + few, n); ++i) {
                    pw.wipe();
                    pw.append(items[i].pw.data(), items[i].pw.size());
                    res[i] = pwfile::hash_password(m, cost, pw.s, hash, space);
                    if (res[i] == pwfile::hashres::ok)
                        edits[i].entry = edits[i].user + ":" + hash;
                }
            }
        } catch (const std::bad_alloc&) {
            oom = true;
        }
    };
    std::vector<std::thread> pool;
    try {
        while (pool.size() + 1 < threads)
            pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads then: those running, and this one, do it all.
    }
    work();
    for (std::thread& t : pool)
        t.join();
    if (oom)
        throw std::bad_alloc();
}

int classic(const call& c)
{
    const std::string user = c.user;
    secret pw;
    take_argument(c.password, pw);
    std::vector<edit> edits(1);
    edits[0].user = user;
    if (!pwfile::add_password(user, pw.s, edits[0].entry)) {
        say({"Could not hash password.\n"});
        return 1;
    }
    pw.wipe();
    return update(c.path, false, edits, false);
}

// set, and print (-n): one user's new entry.
int one_entry(const call& c, std::string& entry)
{
    const pwfile::method* m = get_method(c);
    if (!m)
        return 1;
    secret pw;
    if (int st = get_password(c.password, "New password: ", true, pw))
        return st;
    return make_entry(*m, c.cost, c.user, pw, entry);
}

int set(const call& c)
{
    std::vector<edit> edits(1);
    edits[0].user = c.user;
    if (int st = one_entry(c, edits[0].entry))
        return st;
    return update(c.path, c.create, edits, false);
}

// A form whose result is what it writes has failed when that is lost.
int result(std::initializer_list<std::string_view> out)
{
    if (say(out))
        return 0;
    warn({"pwset: Could not write standard output.\n"});
    return 1;
}

int print(const call& c)
{
    std::string entry;
    if (int st = one_entry(c, entry))
        return st;
    return result({entry, "\n"});
}

int batch(const call& c)
{
    const pwfile::method* m = get_method(c);
    if (!m)
        return 1;
    secret in;
    if (!read_all(in)) {
        say({"Could not read standard input.\n"});
        return 1;
    }
    if (in.s.empty()) {
        say({"No password given.\n"});
        return 1;
    }
    // Every line checked before any is hashed, and before the lock.
    std::string_view all = in.s;
    if (all.back() == '\n')
        all.remove_suffix(1);
    std::vector<item> items;
    std::unordered_set<std::string_view> seen;
    for (std::size_t no = 1;; ++no) {
        std::size_t lf = all.find('\n');
        std::string_view line = all.substr(0, lf);
        all.remove_prefix(lf == std::string_view::npos ? all.size() : lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t colon = line.find(':');
        const char* why = nullptr;
        if (line.empty())
            why = "empty line.\n";
        else if (colon == std::string_view::npos)
            why = "no ':' after the user name.\n";
        else if (const char* bad = badname(line.substr(0, colon)))
            why = bad;
        else if (!seen.insert(line.substr(0, colon)).second)
            why = "the user is given twice.\n";
        else if (line.substr(0, colon).find('\0') != std::string_view::npos)
            why = "User name must not contain a NUL byte.\n";
        else if (line.size() - colon - 1 > pwfile::max_password)
            why = "Password is longer than 511 characters.\n";
        else if (line.find('\0') != std::string_view::npos)
            why = "Password must not contain a NUL byte.\n";
        if (why) {
            say({"Line ", std::to_string(no), " of standard input: ", why});
            return 1;
        }
        items.push_back({line.substr(0, colon), line.substr(colon + 1)});
        if (lf == std::string_view::npos)
            break;
    }
    std::vector<edit> edits(items.size());
    std::vector<pwfile::hashres> res(items.size(), pwfile::hashres::failed);
    bool longer = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        edits[i].user = items[i].user;
        longer = longer || items[i].pw.size() > 8;
    }
    if (longer)
        warn_des(*m);
    hash_all(items, *m, c.cost, edits, res);
    in.wipe();
    for (pwfile::hashres r : res)
        if (int st = hashed(r, *m, c.cost))
            return st;
    return update(c.path, c.create, edits, false);
}

int drop(const call& c)
{
    std::vector<edit> edits(1);
    edits[0].user = c.user;
    return update(c.path, false, edits, true);
}

// The hash field of the user's first entry, the one a server uses.
enum class looked { found, absent, failed };
looked lookup(int fd, std::string_view user, std::string& hash)
{
    platform::tin f(fd);
    std::string line;
    for (;;) {
        int end = pwfile::getline(line, f);
        if (end && f.error())
            return looked::failed;
        if (!line.empty() && line[0] != '#') {
            std::string_view l = line;
            std::string_view w;
            pwfile::getword(w, l, ':');
            if (w == user) {
                std::string_view h;
                pwfile::getword(h, l, ':');
                hash = h;
                return looked::found;
            }
        }
        if (end)
            return looked::absent;
    }
}

int verify(const call& c)
{
    // The file first: nobody is asked for a password that cannot be checked.
    platform::tosep(c.path);
    platform::pwpath pf;
    if (!open_pwfile(c.path, false, pf))
        return 1;
    // Never a verdict from a file an interrupted update may have torn: it
    // is completed first, under the locks, as a writing run would.
    std::optional<lockguard> held;
    if (marked_pending(pf)) {
        if (!take_update_lock())
            return 1;
        held.emplace();
        if (!open_and_lock(c.path, false, pf))
            return 1;
        if (int st = finish_interrupted(c.path, pf))
            return st;
    }
    secret pw;
    if (int st = get_password(nullptr, "Password: ", false, pw))
        return st;
    std::string hash;
    switch (lookup(pf.fd.get(), c.user, hash)) {
    case looked::failed:
        say({"Could not read passwd file ", c.path, ".\n"});
        return 1;
    case looked::absent:
        say({"User ", c.user, " not found.\n"});
        return 4;
    case looked::found:
        break;
    }
    if (!pwfile::verify_password(pw.s, hash)) {
        say({"Password verification failed.\n"});
        return 3;
    }
    say({"Password for user ", c.user, " correct.\n"});
    return 0;
}

// --restored: the password file was restored by hand after an interrupted
// update was lost; its record goes.
int restored(const call& c)
{
    if (!take_update_lock())
        return 1;
    lockguard held;
    platform::tosep(c.path);
    platform::pwpath pf;
    if (!open_and_lock(c.path, false, pf))
        return 1;
    return clear_interrupted(c.path, pf);
}

int perform(const call& c)
{
    // Every form that names one user checks the name before anything else
    // (the others have the empty name, which is fine).
    if (const char* why = badname(c.user)) {
        say({why});
        return 1;
    }
    switch (c.what) {
    case form::classic:
        return classic(c);
    case form::set:
        return set(c);
    case form::batch:
        return batch(c);
    case form::remove:
        return drop(c);
    case form::verify:
        return verify(c);
    case form::restored:
        return restored(c);
    case form::print:
        return print(c);
    case form::help:
        return result({help_text});
    case form::version:
        return result({"pwset " PWSET_VERSION "\n"});
    case form::wrong_count:
        say({"Wrong number of arguments\n"});
        return 16;
    case form::usage:
        break;
    }
    say({usage_line});
    return 16;
}

} // namespace

int run(int argc, char** argv)
{
    // Before anything can open a file: a closed 0, 1 or 2 would otherwise
    // be the next descriptor opened, and messages would land in that file.
    if (!platform::fill_std_fds())
        return 1;
    platform::forbid_core_dumps();
    tn.store(nullptr);
    install_interrupts();
    try {
        return perform(parse(argc, argv));
    } catch (const std::bad_alloc&) {
        // Everything the run holds is released on the way here; the
        // password file was not being written, which allocates nothing.
        return fail({"Out of memory.\n"});
    }
}

} // namespace tool
