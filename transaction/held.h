// Both locks as a run holds them: the update lock, then the password file's
// own, on one schedule; and the forms that only read, which take them only
// to complete an interrupted update first.
#pragma once

#include "platform/filecheck.h"
#include "transaction/lock.h"
#include "transaction/say.h"

#include <string_view>

namespace transaction {

struct foreseen;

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
    // f's own lock, the named one held: taken, or waited for with the
    // named one let go, and that taken again.
    failure file_lock(const platform::pwpath& f);
    void say_waiting(std::string_view what);

    bool named_ = false;
    bool said_waiting_ = false;
    schedule schedule_;
};

// For a form that only reads pf: an interrupted update recorded on it is
// completed first, and stale temp files of it in the current directory go,
// under both locks (pf opened again from its path), which are let go again;
// nothing is read from a file such an update may have torn.
failure settle(platform::pwpath& pf);

// settle for --check: what completing an interrupted update would do is
// said, under both locks, and where the content it would give can be read
// is put in seen; nothing is written.
failure foresee(platform::pwpath& pf, foreseen& seen);

} // namespace transaction
