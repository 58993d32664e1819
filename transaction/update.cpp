#include "transaction/update.h"
#include "transaction/messages.h"

#include "platform/checksum.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/filecopy.h"
#include "platform/sync.h"
#include "platform/tempfile.h"
#include "pwfile/kinds.h"
#include "pwfile/lines.h"
#include "pwfile/methods.h"
#include "pwfile/textio.h"
#include "transaction/interrupt.h"
#include "transaction/lock.h"
#include "transaction/pending.h"
#include "transaction/secret.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unordered_map>

namespace tool {

namespace {

// What a refusal says, for the path's owners, who can mend it.
std::string refused(const platform::refusal& r)
{
    using k = platform::refusal::kind;
    // The path as walked holds the names of links' targets: shown escaped.
    std::string s = "refused " + shown(r.path) + ": ";
    std::string links = std::to_string(r.links);
    switch (r.what) {
    case k::link_in_foreign_dir:
    case k::link_leads_elsewhere:
        s += "a symbolic link owned by " + platform::user_label(r.owner) +
             ", in a directory owned by " + platform::user_label(r.dir_owner);
        if (r.what == k::link_leads_elsewhere)
            s += ", may lead only to what its owner owns";
        break;
    case k::link_in_shared_dir: {
        // Which bits let whom put a name there.
        bool group = r.dir_mode & S_IWGRP;
        bool others = r.dir_mode & S_IWOTH;
        char mode[8];
        (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.dir_mode & 07777));
        s += "a symbolic link owned by " + platform::user_label(r.owner) + ", in a " +
             ((r.dir_mode & S_ISVTX) ? "sticky " : "") + "directory owned by " +
             platform::user_label(r.dir_owner) + " that " +
             (group && others ? "its group and others"
              : group         ? "its group"
                              : "others") +
             " may write (mode " + mode + ")";
        if (r.dir_mode & S_ISVTX)
            s += ", and the link is neither root's nor the directory owner's";
        break;
    }
    case k::links_unchecked:
        s += "it has more than one link, and its directory cannot be checked";
        break;
    case k::links_foreign_dir:
        s += "it has " + links + " links, and the directory that holds it is owned by " +
             platform::user_label(r.dir_owner) + ", not by root or the file's owner";
        break;
    case k::links_shared_dir:
        s += "it has " + links +
             " links, and the directory that holds it is writable by group or others";
        break;
    case k::none:
        break;
    }
    return s;
}

} // namespace

namespace {

// What a file that is no regular one is, for its refusal.
const char* not_a_file(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return "a directory, not a password file";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO, not a password file";
    if (S_ISSOCK(st.st_mode))
        return "a socket, not a password file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device, not a password file";
    if (S_ISREG(st.st_mode))
        return "a file of the kernel's (/proc, /sys and the like), not a password file";
    return "not a regular file";
}

// The first directory of path that does not exist, or "" if none is
// missing (the file's own name is, or something else is wrong).
std::string missing_dir(const char* path)
{
    std::string_view p(path);
    for (std::size_t slash = p.find('/', 1); slash != std::string_view::npos;
         slash = p.find('/', slash + 1)) {
        if (p[slash - 1] == '/')
            continue; // "a//b": the same directory again
        std::string dir(p.substr(0, slash));
        if (platform::absent(dir.c_str()))
            return dir;
    }
    return "";
}

} // namespace

failure open_pwfile(const char* path, bool create, platform::pwpath& f, bool write)
{
    platform::refusal why;
    switch (platform::openread(path, create, f, why, write)) {
    case platform::openres::ok:
        return {};
    case platform::openres::refused: {
        failure r = unreadable(path);
        r.note = refused(why); // the path's owners can mend this: it says where
        return r;
    }
    case platform::openres::not_regular: {
        failure r = unreadable(path);
        r.note = not_a_file(f.at.st);
        return r;
    }
    case platform::openres::sparse:
        return sparse(path);
    case platform::openres::open_failed:
        break;
    }
    // Why, for whoever mends it: the file or a directory missing, a
    // permission.
    int err = errno;
    failure r = unopenable(path, "reading");
    std::string dir = err == ENOENT ? missing_dir(path) : "";
    if (!dir.empty())
        r.note = "directory " + dir + " does not exist";
    else if (err == ENOENT && !create && platform::absent(path))
        r.note = std::string(std::strerror(err)) + " (use -c to create it)";
    else
        r.note = unopened_why(err);
    return r;
}

locks::~locks()
{
    if (named_)
        update_lock_release();
}

namespace {

// Milliseconds as seconds to a tenth: "46.8".
std::string tenths(long long ms)
{
    long long t = (ms + 50) / 100;
    return std::to_string(t / 10) + "." + std::to_string(t % 10);
}

} // namespace

void locks::say_waiting(std::string_view what)
{
    // At a terminal a wait of up to 46.8 s would look like a hang; said once,
    // with how long it may last.
    if (said_waiting_ || !platform::is_terminal(STDERR_FILENO))
        return;
    said_waiting_ = true;
    warn(voice::options, "waiting up to " + tenths(static_cast<long long>(schedule_.left_ms())) +
                             " s for another run to finish (" + std::string(what) + ")...\n");
}

namespace {

// How long a wait that gave up lasted, as its reason says it.
std::string seconds_since(long long since_ms)
{
    return tenths(platform::monotonic_ms() - since_ms);
}

} // namespace

failure locks::named()
{
    install_interrupts();
    if (schedule_.spent())
        return lock_busy("the waits for the file's lock took all 16 tries");
    schedule_.waiting = [this] { say_waiting("the update lock"); };
    long long since = platform::monotonic_ms();
    int why = 0;
    if (update_lock_acquire(why, schedule_)) {
        named_ = true;
        return {};
    }
    if (why)
        return lock_busy(std::string("the update lock cannot be made: ") + std::strerror(why));
    return lock_busy("another run held the update lock for " + seconds_since(since) +
                     " s (ss -xap | grep sem32 shows which)");
}

failure locks::file(const char* path, bool create, platform::pwpath& f)
{
    for (int tries = 0; tries < 5; ++tries) {
        if (failure r = open_pwfile(path, create, f, true))
            return r;
        // Held on the descriptor read through, until it closes after the copy.
        if (file_lock_try(f.fd.get()) != tried::taken) {
            update_lock_release();
            named_ = false;
            schedule_.waiting = [this, path] { say_waiting(std::string("the lock on ") + path); };
            long long since = platform::monotonic_ms();
            if (!file_lock_wait(f.fd.get(), schedule_))
                return lock_busy("another process held the lock on " + std::string(path) + " for " +
                                 seconds_since(since) + " s (lslocks shows which)");
            if (failure r = named())
                return r;
        }
        // A run that waited may find the file removed or replaced meanwhile
        // (a failed -c run of another namespace takes its empty file back):
        // it never writes into a file that is gone. And whoever may write
        // it may have made it sparse meanwhile: looked at again, under the
        // locks, just before it is read.
        switch (platform::stillthere(path, f)) {
        case platform::still::there:
            return platform::has_holes(f.fd.get(), &f.data_end) ? sparse(path) : failure{};
        case platform::still::failed: {
            failure r = unopenable(path, "reading");
            r.note = std::strerror(errno);
            return r;
        }
        case platform::still::replaced:
            break;
        }
        f = platform::pwpath{};
    }
    failure r = unopenable(path, "reading");
    r.note = "it was replaced while this run waited for its lock, five times over";
    return r;
}

failure locks::again()
{
    // The taking that is let go was a try (the schedule counts only those
    // that found the lock busy).
    ++schedule_.attempts;
    schedule_.pause_ms -= 10;
    return schedule_.spent()
               ? lock_busy("a user's entry changed under every check, through all 16 tries")
               : failure{};
}

void locks::let_go(const platform::pwpath& f)
{
    if (f.fd)
        file_lock_release(f.fd.get());
    if (named_)
        update_lock_release();
    named_ = false;
}

namespace {

// f() with both locks held on pf (opened again from path), which are let
// go once it has succeeded: nobody waits on them while the form goes on.
template <class F> failure under_locks(const char* path, platform::pwpath& pf, F f)
{
    locks held;
    if (failure r = held.named())
        return r;
    if (failure r = held.file(path, false, pf))
        return r;
    if (failure r = f())
        return r;
    held.let_go(pf);
    return {};
}

// settle for --check: what completing an interrupted update would do is
// said, under both locks, and where the content it would give can be read
// is put in seen; nothing is written.
failure foresee(const char* path, platform::pwpath& pf, foreseen& seen)
{
    if (!marked_pending(pf))
        return {};
    return under_locks(path, pf, [&] { return foresee_interrupted(path, pf, seen); });
}

} // namespace

failure settle(const char* path, platform::pwpath& pf)
{
    if (!marked_pending(pf) && !orphans_here(pf))
        return {};
    return under_locks(path, pf, [&] { return finish_interrupted(path, pf, voice::options); });
}

namespace {

// How many entries each edit's user has in the file, from its start, and
// the hash field of the first (first, by edit). The file is read from its
// start (its first `size` bytes, where that is not -1) and left there for
// the rewrite.
failure entries_of(const char* path, int fd, std::vector<edit>& edits,
                   std::vector<std::string>& first, off_t size = -1)
{
    std::unordered_map<std::string_view, std::size_t> index;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        index.emplace(edits[i].user, i);
        longest = std::max(longest, edits[i].user.size());
    }
    first.assign(edits.size(), {});
    for (edit& e : edits)
        e.found = 0;
    {
        pwfile::tin in(fd);
        in.data_only();
        if (size >= 0)
            in.limit(size);
        // No more of a line than a user's name and a hash field: a longer
        // field is kept in part, and of no kind (it needs a change).
        const std::size_t most = longest + 1 + pwfile::longest_hash + 1;
        std::string line;
        for (auto end = pwfile::lineend::ended; end == pwfile::lineend::ended;) {
            bool cut = false;
            end = pwfile::getline_kept(line, in, most, cut);
            pwfile::entryview e;
            if (!pwfile::entry_view(line, cut, e) || !e.key_whole)
                continue;
            auto at = index.find(e.key);
            if (at == index.end())
                continue;
            if (edits[at->second].found++ == 0)
                first[at->second] = e.hash;
        }
        if (in.error())
            return in.holed() ? sparse(path) : unreadable(path, in.error());
    }
    if (int err = platform::rewind(fd))
        return unreadable(path, err);
    return {};
}

// What --ensure makes of a user's entries before any hash is checked.
enum class judged {
    set,    // the very hash wanted (--hashed)
    change, // none, two, or one this run would not write (another method or cost)
    check,  // one of this run's method and cost: only the password can tell
};

judged judge(const edit& e, std::string_view field, const how& h)
{
    if (e.found != 1)
        return judged::change; // none, or a second a server would not use
    if (h.hashed)
        return field == e.wanted ? judged::set : judged::change;
    const pwfile::method* m = h.method;
    if (!m)
        return judged::change;
    // Never the cost or the kind of an entry someone else chose: a hash
    // this run would not make is replaced unchecked.
    pwfile::kind k = pwfile::kind_of(field);
    unsigned long cost = h.cost ? h.cost : m->usual;
    if (k.malformed || k.m != m || k.cost != cost || !field.starts_with(m->prefix))
        return judged::change;
    return judged::check;
}

// A check of one user's entry against the password wanted: the field it
// was made of and its verdict.
struct checked {
    std::string field;
    bool done = false;
    bool match = false;
};

// With --ensure: the users whose entries (first, as read) need a check that
// has not been made of those very bytes; none if every verdict is known.
std::vector<std::size_t> unchecked(const std::vector<edit>& edits,
                                   const std::vector<std::string>& first, const how& h,
                                   const std::vector<checked>& done)
{
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < edits.size(); ++i)
        if (judge(edits[i], first[i], h) == judged::check &&
            !(done[i].done && done[i].field == first[i]))
            v.push_back(i);
    return v;
}

// Checks the password each of those users wants against its entry. Never
// with a lock held: the entry's cost is not this run's to bound.
void check(const std::vector<edit>& edits, const std::vector<std::string>& first,
           const std::vector<std::size_t>& which, std::vector<checked>& done)
{
    secret pw;
    for (std::size_t i : which) {
        pw.wipe();
        pw.append(edits[i].wanted.data(), edits[i].wanted.size());
        done[i] = {first[i], true,
                   pwfile::verify_password(pw.s, first[i]) == pwfile::verdict::match};
    }
}

// Which users hold what they want already, every verdict known.
void decide(std::vector<edit>& edits, const std::vector<std::string>& first, const how& h,
            const std::vector<checked>& done)
{
    for (std::size_t i = 0; i < edits.size(); ++i) {
        judged j = judge(edits[i], first[i], h);
        edits[i].already = j == judged::set || (j == judged::check && done[i].match);
    }
}

class transaction {
  public:
    transaction(char* path, bool create, long group, voice v)
        : path_(path), create_(create), group_(group), voice_(v)
    {
    }

    // The update lock, the temp file, the password file opened and locked,
    // and an interrupted update of it completed first.
    failure begin()
    {
        if (failure f = locks_.named())
            return f;
        if (int err = temp_.make()) {
            failure f = fault({"Could not open temp file.\n"});
            f.note = "the temp file goes in the current directory " + platform::current_dir() +
                     ": " + std::strerror(err);
            return f;
        }
        return lock_file();
    }

    // With the locks held and the file settled: the entries of the edits'
    // users.
    failure entries(std::vector<edit>& edits, std::vector<std::string>& first)
    {
        return entries_of(path_, pf_.fd.get(), edits, first);
    }

    // Both locks let go, for a check that no lock may be held through.
    void let_go() { locks_.let_go(pf_); }

    // And taken again, on the run's one schedule: the file as its path
    // names it now, an update interrupted meanwhile completed first.
    failure lock_again()
    {
        if (failure f = locks_.again())
            return f;
        if (failure f = locks_.named())
            return f;
        return lock_file();
    }

    // The new content in the temp file, which with its name must be on disk
    // before it may replace the password file's content: after this it is
    // the copy to recover from.
    failure write_temp(std::vector<edit>& edits, const pwfile::keytable* users)
    {
        bool read;
        bool holed;
        bool written;
        int read_err;
        int write_err;
        platform::checksum was;
        platform::checksum sum;
        {
            // A small file through a buffer of about its size: the large one
            // would be mapped and unmapped for it, which costs more than the
            // reading.
            auto size = static_cast<std::size_t>(std::max<off_t>(pf_.at.st.st_size, 0));
            pwfile::tin f(pf_.fd.get(), std::min(pwfile::tin::default_buffer, size + 4096));
            f.data_only(pf_.data_end);
            pwfile::tout tfp(temp_.fd());
            tfp.write_in_blocks();
            f.sum_into(&was);
            tfp.sum_into(&sum);
            read = rewrite(f, tfp, edits, users);
            holed = f.holed();
            written = tfp.flush();
            read_err = f.error();
            write_err = tfp.error();
        }
        if (!read)
            return holed ? sparse(path_) : unreadable(path_, read_err);
        struct stat st {};
        if (platform::stat_fd(pf_.fd.get(), st) == 0 && st.st_size == was.bytes())
            old_ = {was.bytes(), was.hex()};
        new_ = {sum.bytes(), sum.hex()};
        failure f = fault({"Could not write temp file.\n"});
        int err = 0;
        if (!written)
            err = write_err;
        else if (prove(pf_, temp_.fd(), old_, new_) == marked::failed)
            return f;
        else if ((err = platform::fsyncall(temp_.fd())) == 0)
            err = platform::syncdir(".", temp_.fd());
        if (err == 0 && written)
            return {};
        if (err)
            f.note = std::strerror(err);
        return f;
    }

    // Over the very file that was read, in place; interrupts held by the
    // caller. From the record on, the temp file is the copy a later run
    // completes the update from, should this one never finish it.
    failure copy_back()
    {
        platform::ufd wfd(platform::reopenwrite(pf_));
        if (!wfd)
            return abandon(unwritable(path_, errno));
        // Without its record the file is not touched: a crash in the copy
        // would leave nothing to complete it from.
        if (int err = mark(pf_, temp_, old_, new_)) {
            unmark(pf_);
            failure f = fault({"Could not write passwd file ", path_, ".\n"});
            f.note = std::string("the record of the update cannot be set: ") + std::strerror(err);
            return abandon(f);
        }
        int err = 0;
        bool ok = (err = platform::filecopy(temp_.fd(), wfd.get())) == 0 &&
                  (err = wfd.close()) == 0 &&
                  (!pf_.made || (err = platform::syncdirfd(pf_.at.dir.get(), pf_.fd.get())) == 0);
        if (!ok) {
            temp_.keep();
            failure f = kept_in(path_, temp_.name());
            if (err)
                f.note = std::strerror(err);
            return f;
        }
        pf_.keep();
        unmark(pf_);
        return {};
    }

    // The password file is complete; only the cleaning up can fail, which
    // the caller must hear of all the same. A removal not on disk could
    // bring the stale copy back after a power loss.
    failure finish()
    {
        int err = temp_.remove();
        if (err == 0)
            err = platform::syncdir(".", temp_.fd());
        if (err == 0)
            return {};
        failure f = temp_left(temp_.name());
        f.note = std::strerror(err);
        return f;
    }

    // f, with the temp file gone (or named, if it cannot be removed).
    failure abandon(failure f)
    {
        if (temp_.remove() != 0) {
            f.status = 1;
            f.text += temp_left(temp_.name()).text;
        }
        return f;
    }

  private:
    // With the named lock held: the password file opened (made, with -c)
    // and locked, and an interrupted update of it completed first.
    failure lock_file()
    {
        if (failure f = locks_.file(path_, create_, pf_))
            return f;
        // A file made now, for a server of that group to read.
        if (pf_.made && group_ >= 0) {
            if (int err = platform::give_group(pf_.fd.get(), static_cast<gid_t>(group_))) {
                failure f = fault({"Could not give passwd file ", path_, " its group.\n"});
                f.note = std::strerror(err);
                return f;
            }
        }
        return finish_interrupted(path_, pf_, voice_);
    }

    char* path_;
    bool create_;
    long group_;
    voice voice_;
    locks locks_;
    platform::tempfile temp_; // open until the end: its file system is flushed through it
    platform::pwpath pf_;
    content old_; // the password file's content as it was read
    content new_; // and the temp file's
};

// --ensure: which users hold what they want already. Their entries are read
// under the locks, after recovery; a hash among them is checked with both
// let go, and the entries read again under them: one still the very bytes
// checked keeps its verdict, one changed meanwhile is checked again.
failure ensured(transaction& t, std::vector<edit>& edits, const how& h)
{
    std::vector<checked> done(edits.size());
    std::vector<std::string> first;
    for (;;) {
        if (failure f = t.entries(edits, first))
            return f;
        std::vector<std::size_t> which = unchecked(edits, first, h, done);
        if (which.empty())
            break;
        t.let_go();
        check(edits, first, which, done);
        if (failure f = t.lock_again())
            return f;
    }
    decide(edits, first, h, done);
    return {};
}

// The first user with no entry, refused; none if every one had one.
failure missing(const std::vector<edit>& edits)
{
    for (const edit& e : edits)
        if (e.found == 0)
            return no_such_user(e.user);
    return {};
}

// The users' lines, a batch's thousands of them a bufferful at a time.
void announce(const std::vector<edit>& edits, change what)
{
    sayings out;
    for (const edit& e : edits) {
        if (e.already)
            out.add({"Password for user ", e.user, " is already set.\n"});
        else if (what == change::remove)
            out.add({"Deleting user ", e.user, "\n"});
        else if (e.found)
            out.add({"Changing password for user ", e.user, "\n"});
        else
            out.add({"Adding user ", e.user, "\n"});
    }
}

// --check: what the update would do, from the file as it is, or as
// completing an interrupted update of it would leave it; nothing is written,
// and no lock is held while it is read, nor through a check.
failure check_only(char* path, std::vector<edit>& edits, change what, const how& h)
{
    platform::pwpath pf;
    failure f = open_pwfile(path, false, pf);
    bool made = f && h.create && platform::absent(path); // -c would make it
    foreseen seen;
    if (made)
        f = {};
    else if (!f)
        f = foresee(path, pf, seen);
    std::vector<std::string> first;
    if (!f && !made)
        f = entries_of(path, seen.from_temp ? seen.temp.fd() : pf.fd.get(), edits, first,
                       seen.size);
    if (!f && !made && h.ensure) {
        std::vector<checked> done(edits.size());
        check(edits, first, unchecked(edits, first, h, done), done);
        decide(edits, first, h, done);
    }
    if (!f && h.must_exist)
        f = missing(edits);
    if (f)
        return f;
    announce(edits, what);
    (void)say({"(check: nothing written)\n"});
    return {};
}

} // namespace

failure update(char* path, std::vector<edit>& edits, change what, const how& h)
{
    if (h.check)
        return check_only(path, edits, what, h);
    transaction t(path, h.create, h.group, h.speaks);
    failure f = t.begin();
    // With --ensure, only the users whose entry does not hold it already.
    std::vector<edit> todo;
    std::vector<edit>* rewritten = &edits;
    if (!f && h.ensure) {
        f = ensured(t, edits, h);
        for (edit& e : edits)
            if (!e.already) {
                todo.push_back(e);
                todo.back().found = 0; // the rewrite counts them again
            }
        rewritten = &todo;
        if (!f && todo.empty()) {
            // Nothing to change: the file is not rewritten at all.
            (void)t.abandon({});
            announce(edits, what);
            return {};
        }
    }
    if (!f)
        f = t.write_temp(*rewritten, rewritten == &edits ? h.users : nullptr);
    if (!f && h.must_exist)
        f = missing(edits);
    if (f)
        return t.abandon(f);
    if (rewritten != &edits)
        for (std::size_t i = 0, j = 0; i < edits.size(); ++i)
            if (!edits[i].already)
                edits[i].found = todo[j++].found;
    if (h.say_early)
        announce(edits, what);
    // An interrupt now would leave the password file half written; it takes
    // effect once the copy is complete or has failed.
    hold_interrupts hold;
    if (failure c = t.copy_back())
        return c;
    if (!h.say_early)
        announce(edits, what);
    return t.finish();
}

} // namespace tool
