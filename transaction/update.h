// The write transaction that every writing form shares: under the update
// lock, the password file is rewritten through the temp file and copied
// back over itself in place, in an order that a crash or a power loss at
// any moment leaves recoverable.
#pragma once

#include "platform/filecheck.h"
#include "transaction/lock.h"
#include "transaction/rewrite.h"
#include "transaction/say.h"

#include <string_view>
#include <vector>

namespace pwfile {
struct method;
}

namespace tool {

// What the edits do to their users' entries.
enum class change {
    set,    // replace the first entry, or append one
    remove, // drop every entry
};

// Opens the password file as a run reads it (the path rule, a regular file;
// with create, a missing one is made; with write, for writing too), or says
// why not.
failure open_pwfile(const char* path, bool create, platform::pwpath& f, bool write = false);

// The update lock: the named one, then the file's own on f, opened from
// path (which a run that waited may find replaced meanwhile: it opens what
// the path names now), all on one schedule. Held while the object lives.
class locks {
  public:
    locks() = default;
    ~locks();
    locks(const locks&) = delete;
    locks& operator=(const locks&) = delete;
    // The named lock.
    failure named();
    // The password file opened into f, for reading and writing, and its
    // lock. A file lock held by someone else is waited for with the named
    // lock let go (anyone who may read the file can hold its lock: no other
    // site's run waits for it), then the named lock is taken again.
    failure file(const char* path, bool create, platform::pwpath& f);
    // Both let go (f stays open).
    void let_go(const platform::pwpath& f);
    // Counts a taking of them again, after they were let go of their
    // holder's own accord, as one try of the schedule; fails once the
    // schedule is spent.
    failure again();

  private:
    void say_waiting(std::string_view what);

    bool named_ = false;
    bool said_waiting_ = false;
    schedule schedule_;
};

// For a form that only reads pf (opened from path): an interrupted update
// recorded on it is completed first, and stale temp files of it in the
// current directory go, under both locks, which are let go again; nothing
// is read from a file such an update may have torn.
failure settle(const char* path, platform::pwpath& pf);

// How a form wants its update done.
struct how {
    bool create = false; // a missing file is made
    long group = -1;     // and gets this group, where it is one (>= 0)
    // Users whose one entry is already what this run would write but for
    // its salt are left as they are: the method and cost below (0: the
    // method's default), and edit::wanted checked against it, or with
    // hashed the very hash.
    bool ensure = false;
    bool hashed = false; // edit::wanted is the hash itself, not a password
    bool check = false;  // what would change is said, and nothing is written
    // Every user must have an entry: the first that has none fails the
    // update, status 4, before anything is written.
    bool must_exist = false;
    // The users' lines said before the copy back (as the classic run always
    // did), instead of once the password file is complete.
    bool say_early = false;
    // The edits' users in a table, in their order, where the form has one.
    const pwfile::keytable* users = nullptr;
    // How the form speaks: the classic run says nothing of the stale temp
    // files it removes.
    voice speaks = voice::options;
    // With ensure and not hashed: what the run's entries are made with.
    const pwfile::method* method = nullptr;
    unsigned long cost = 0;
};

// The whole transaction for the edits, the users' lines said when they are
// true (see how::say_early); what went wrong is the caller's to say.
failure update(char* path, std::vector<edit>& edits, change what, const how& h = {});

} // namespace tool
