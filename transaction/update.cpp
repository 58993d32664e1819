#include "transaction/update.h"
#include "transaction/messages.h"

#include "platform/checksum.h"
#include "platform/fd.h"
#include "platform/filecheck.h"
#include "platform/filecopy.h"
#include "platform/sync.h"
#include "platform/tempfile.h"
#include "pwfile/textio.h"
#include "transaction/held.h"
#include "transaction/interrupt.h"
#include "transaction/open.h"
#include "transaction/pending.h"
#include "transaction/survey.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace transaction {

namespace {

// What one pass of the rewrite into the temp file came to.
struct pass {
    bool read = false;      // the password file was read to its end
    bool holed = false;     // the read stopped at a hole
    int read_err = 0;       // or at this error
    bool written = false;   // all of it written and flushed to the temp file
    int write_err = 0;      // or not, for this reason
    platform::checksum was; // what was read
    platform::checksum sum; // what was written
};

// One update's files and locks, from the update lock taken to the temp file
// gone.
class writer {
  public:
    writer(const char* path, const how& h) : path_(path), how_(h) {}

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
        return entries_of(pf_.path, pf_.fd.get(), edits, first);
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
        pass p;
        rewrite_into_temp(edits, users, p);
        if (!p.read)
            return p.holed ? sparse(path_) : unreadable(path_, p.read_err);
        struct stat st {};
        if (platform::stat_fd(pf_.fd.get(), st) == 0 && st.st_size == p.was.bytes())
            old_ = {p.was.bytes(), p.was.hex()};
        new_ = {p.sum.bytes(), p.sum.hex()};
        return flush_temp(p);
    }

    // The copy back, the edits told before it (tell_early) or once the
    // password file is complete, and the temp file removed.
    failure commit(const std::vector<edit>& edits)
    {
        if (how_.tell_early)
            tell(edits);
        // An interrupt now would leave the password file half written; it
        // takes effect once the copy is complete or has failed.
        hold_interrupts hold;
        if (failure f = copy_back())
            return f;
        if (!how_.tell_early)
            tell(edits);
        return finish();
    }

    // What became of the edits, in the form's words.
    void tell(const std::vector<edit>& edits) const
    {
        if (how_.tell)
            how_.tell(edits);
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
        if (failure f = locks_.file(path_, how_.create, pf_))
            return f;
        // A file made now, for a server of that group to read.
        if (pf_.made && how_.group >= 0) {
            if (int err = platform::give_group(pf_.fd.get(), static_cast<gid_t>(how_.group))) {
                failure f = fault({"Could not give passwd file ", path_, " its group.\n"});
                f.note = std::strerror(err);
                return f;
            }
        }
        return finish_interrupted(pf_, how_.speaks);
    }

    // The rewrite of the password file into the temp file, both summed.
    void rewrite_into_temp(std::vector<edit>& edits, const pwfile::keytable* users, pass& p)
    {
        // A small file through a buffer of about its size: the large one
        // would be mapped and unmapped for it, which costs more than the
        // reading.
        auto size = static_cast<std::size_t>(std::max<off_t>(pf_.at.st.st_size, 0));
        pwfile::tin f(pf_.fd.get(), std::min(pwfile::tin::default_buffer, size + 4096));
        f.data_only(pf_.data_end);
        pwfile::tout tfp(temp_.fd());
        tfp.write_in_blocks();
        f.sum_into(&p.was);
        tfp.sum_into(&p.sum);
        p.read = rewrite(f, tfp, edits, users);
        p.holed = f.holed();
        p.written = tfp.flush();
        p.read_err = f.error();
        p.write_err = tfp.error();
    }

    // The temp file's proof of what it holds set, and it and its name made
    // durable.
    failure flush_temp(const pass& p)
    {
        failure f = fault({"Could not write temp file.\n"});
        int err = p.write_err;
        if (p.written) {
            if (prove(pf_, temp_.fd(), old_, new_) != 0)
                return f;
            err = platform::fsyncall(temp_.fd());
            if (err == 0)
                err = platform::syncdir(".", temp_.fd());
            if (err == 0)
                return {};
        }
        if (err)
            f.note = std::strerror(err);
        return f;
    }

    // Over the very file that was read, in place; interrupts held by the
    // caller. From the record on, the temp file is the copy a later run
    // completes the update from, should this one never finish it.
    failure copy_back()
    {
        platform::ufd wfd;
        if (int err = platform::reopenwrite(pf_, wfd))
            return abandon(unwritable(path_, err));
        // Without its record the file is not touched: a crash in the copy
        // would leave nothing to complete it from.
        if (int err = mark(pf_, temp_, old_, new_)) {
            unmark(pf_);
            failure f = fault({"Could not write passwd file ", path_, ".\n"});
            f.note = std::string("the record of the update cannot be set: ") + std::strerror(err);
            return abandon(f);
        }
        int err = platform::filecopy(temp_.fd(), wfd.get());
        if (err == 0)
            err = wfd.close();
        if (err == 0 && pf_.made)
            err = platform::syncdirfd(pf_.at.dir.get(), pf_.fd.get());
        if (err) {
            temp_.keep();
            failure f = kept_in(path_, temp_.name());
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

    const char* path_;
    const how& how_;
    locks locks_;
    platform::tempfile temp_; // open until the end: its file system is flushed through it
    platform::pwpath pf_;
    content old_; // the password file's content as it was read
    content new_; // and the temp file's
};

// What --ensure counts as set already, for this run.
ensure_rule rule_of(const how& h)
{
    return {.hashed = h.hashed, .method = h.method, .cost = h.cost};
}

// --ensure: which users hold what they want already. Their entries are read
// under the locks, after recovery; a hash among them is checked with both
// let go, and the entries read again under them: one still the very bytes
// checked keeps its verdict, one changed meanwhile is checked again.
failure ensured(writer& w, std::vector<edit>& edits, const how& h)
{
    const ensure_rule r = rule_of(h);
    std::vector<checked> done(edits.size());
    std::vector<std::string> first;
    for (;;) {
        if (failure f = w.entries(edits, first))
            return f;
        std::vector<std::size_t> which = unchecked(edits, first, r, done);
        if (which.empty())
            break;
        w.let_go();
        check(edits, first, which, done);
        if (failure f = w.lock_again())
            return f;
    }
    decide(edits, first, r, done);
    return {};
}

// The edits whose users do not hold what they want already, to be counted
// again by the rewrite.
std::vector<edit> to_change(const std::vector<edit>& edits)
{
    std::vector<edit> todo;
    for (const edit& e : edits)
        if (e.did != outcome::already) {
            todo.push_back(e);
            todo.back().found = 0;
        }
    return todo;
}

// The rewrite's counts of todo's users, back in their edits.
void counted(std::vector<edit>& edits, const std::vector<edit>& todo)
{
    for (std::size_t i = 0, j = 0; i < edits.size(); ++i)
        if (edits[i].did != outcome::already)
            edits[i].found = todo[j++].found;
}

// The first user with no entry, refused; none if every one had one.
failure missing(const std::vector<edit>& edits)
{
    for (const edit& e : edits)
        if (e.found == 0)
            return no_such_user(e.user);
    return {};
}

// What becomes of each edit not left as it is, its entries counted.
void judge_outcomes(std::vector<edit>& edits)
{
    for (edit& e : edits)
        if (e.did != outcome::already)
            e.did = e.entry.empty() ? outcome::deleted
                    : e.found       ? outcome::changed
                                    : outcome::added;
}

// --check: what the update would do, from the file as it is, or as
// completing an interrupted update of it would leave it; nothing is written,
// and no lock is held while it is read, nor through a check.
failure check_only(const char* path, std::vector<edit>& edits, const how& h)
{
    platform::pwpath pf;
    failure f = open_pwfile(path, false, pf);
    bool made = f && h.create && platform::absent(path); // -c would make it
    if (!made) {
        foreseen seen;
        if (!f)
            f = foresee(pf, seen);
        std::vector<std::string> first;
        if (!f)
            f = entries_of(pf.path, seen.from_temp ? seen.temp.fd() : pf.fd.get(), edits, first,
                           seen.size);
        if (f)
            return f;
        if (h.ensure) {
            std::vector<checked> done(edits.size());
            check(edits, first, unchecked(edits, first, rule_of(h), done), done);
            decide(edits, first, rule_of(h), done);
        }
    }
    if (h.must_exist)
        if (failure g = missing(edits))
            return g;
    judge_outcomes(edits);
    if (h.tell)
        h.tell(edits);
    return {};
}

} // namespace

failure update(const char* path, std::vector<edit>& edits, const how& h)
{
    if (h.check)
        return check_only(path, edits, h);
    writer w(path, h);
    failure f = w.begin();
    if (!f && h.ensure)
        f = ensured(w, edits, h);
    // With --ensure, only the users whose entry does not hold it already.
    std::vector<edit> todo = h.ensure && !f ? to_change(edits) : std::vector<edit>{};
    if (!f && h.ensure && todo.empty()) {
        // Nothing to change: the file is not rewritten at all.
        (void)w.abandon({});
        w.tell(edits);
        return {};
    }
    if (!f)
        f = h.ensure ? w.write_temp(todo, nullptr) : w.write_temp(edits, h.users);
    if (!f && h.must_exist)
        f = missing(edits);
    if (f)
        return w.abandon(f);
    if (h.ensure)
        counted(edits, todo);
    judge_outcomes(edits);
    return w.commit(edits);
}

} // namespace transaction
