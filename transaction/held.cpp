#include "transaction/held.h"
#include "transaction/messages.h"

#include "platform/clock.h"
#include "platform/fd.h"
#include "transaction/interrupt.h"
#include "transaction/open.h"
#include "transaction/pending.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace transaction {

namespace {

// Milliseconds as seconds to a tenth: "46.8".
std::string tenths(long long ms)
{
    long long t = (ms + 50) / 100;
    return std::to_string(t / 10) + "." + std::to_string(t % 10);
}

// How long a wait that gave up lasted, as its reason says it.
std::string seconds_since(long long since_ms)
{
    return tenths(platform::monotonic_ms() - since_ms);
}

} // namespace

locks::~locks()
{
    if (named_)
        update_lock_release();
}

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

failure locks::named()
{
    install_interrupts();
    if (schedule_.spent())
        return lock_busy("the waits for the file's lock took all 16 tries");
    schedule_.waiting = [this] { say_waiting("the update lock"); };
    long long since = platform::monotonic_ms();
    int err = update_lock_acquire(schedule_);
    if (err == 0) {
        named_ = true;
        return {};
    }
    if (err == ETIMEDOUT)
        return lock_busy("another run held the update lock for " + seconds_since(since) +
                         " s (ss -xap | grep sem32 shows which)");
    return lock_busy(std::string("the update lock cannot be made: ") + std::strerror(err));
}

failure locks::file_lock(const platform::pwpath& f)
{
    // Held on the descriptor read through, until it closes after the copy.
    if (file_lock_try(f.fd.get()) == tried::taken)
        return {};
    update_lock_release();
    named_ = false;
    schedule_.waiting = [this, &f] { say_waiting("the lock on " + f.path); };
    long long since = platform::monotonic_ms();
    if (!file_lock_wait(f.fd.get(), schedule_))
        return lock_busy("another process held the lock on " + f.path + " for " +
                         seconds_since(since) + " s (lslocks shows which)");
    return named();
}

failure locks::file(const char* path, bool create, platform::pwpath& f)
{
    for (int tries = 0; tries < 5; ++tries) {
        if (failure r = open_pwfile(path, create, f, true))
            return r;
        if (failure r = file_lock(f))
            return r;
        // A run that waited may find the file removed or replaced meanwhile
        // (a failed -c run of another namespace takes its empty file back):
        // it never writes into a file that is gone. And whoever may write
        // it may have made it sparse meanwhile: looked at again, under the
        // locks, just before it is read.
        bool there = false;
        if (int err = platform::stillthere(f, there)) {
            failure r = unopenable(path, "reading");
            r.note = std::strerror(err);
            return r;
        }
        if (there)
            return platform::has_holes(f.fd.get(), &f.data_end) ? sparse(path) : failure{};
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

// f() with both locks held on pf (opened again from its path), which are
// let go once it has succeeded: nobody waits on them while the form goes on.
template <class F> failure under_locks(platform::pwpath& pf, F f)
{
    locks held;
    if (failure r = held.named())
        return r;
    const std::string path = pf.path; // pf is opened anew from it
    if (failure r = held.file(path.c_str(), false, pf))
        return r;
    if (failure r = f())
        return r;
    held.let_go(pf);
    return {};
}

} // namespace

failure foresee(platform::pwpath& pf, foreseen& seen)
{
    if (!marked_pending(pf))
        return {};
    return under_locks(pf, [&] { return foresee_interrupted(pf, seen); });
}

failure settle(platform::pwpath& pf)
{
    if (!marked_pending(pf) && !orphans_here(pf))
        return {};
    return under_locks(pf, [&] { return finish_interrupted(pf, voice::options); });
}

} // namespace transaction
