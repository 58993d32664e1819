// Setting many passwords in one rewrite (-b): USER:PASSWORD lines on
// standard input, every one checked before any is hashed and before the
// lock, then hashed on every core: slow hashes all before the lock, quick
// ones while the file is rewritten.
#include "platform/clock.h"
#include "platform/cores.h"
#include "platform/fd.h"
#include "platform/random.h"
#include "platform/signals.h"
#include "pwfile/keys.h"
#include "pwfile/names.h"
#include "tool/forms.h"
#include "tool/password.h"
#include "tool/set.h"
#include "transaction/messages.h"
#include "transaction/update.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tool {

namespace {

// Why a line cannot be taken, or null; taken, it is the next of edits, its
// user and the password it wants (views of the line), no entry yet.
const char* badline(std::string_view line, std::size_t colon, pwfile::keytable& seen,
                    std::vector<edit>& edits)
{
    if (line.empty())
        return "empty line.\n";
    if (colon == std::string_view::npos)
        return "no ':' after the user name.\n";
    std::string_view user = line.substr(0, colon);
    std::string_view pw = line.substr(colon + 1);
    if (user.empty())
        return empty_user_text;
    if (const char* bad = name_refused(pwfile::badname(user)))
        return bad;
    if (!seen.add(user))
        return "the user is given twice.\n";
    if (pw.empty())
        return empty_password_text;
    if (const char* bad = password_refused(pwfile::badpassword(pw)))
        return bad;
    edit& e = edits.emplace_back();
    e.user = user;
    e.wanted = pw;
    return nullptr;
}

// The lines of all, each checked, as edits; their users in seen, in their
// order.
failure split(std::string_view all, std::vector<edit>& edits, std::optional<pwfile::keytable>& seen)
{
    if (all.back() == '\n')
        all.remove_suffix(1);
    std::size_t lines = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1;
    if (lines >= std::numeric_limits<std::uint32_t>::max())
        throw std::bad_alloc(); // more users than one run can hold
    edits.reserve(lines);
    seen.emplace(lines); // the users met so far, to refuse one given twice
    for (std::size_t no = 1;; ++no) {
        std::size_t lf = all.find('\n');
        std::string_view line = all.substr(0, lf);
        all.remove_prefix(lf == std::string_view::npos ? all.size() : lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (const char* why = badline(line, line.find(':'), *seen, edits))
            return fault({"Line ", std::to_string(no), " of standard input: ", why});
        if (lf == std::string_view::npos)
            return {};
    }
}

// At a terminal, a batch whose hashing takes more than a second shows how
// far it is, once a second, on standard error; nothing anywhere else.
class progress {
  public:
    progress(std::size_t total, const std::atomic<std::size_t>& done) : total_(total), done_(done)
    {
        if (!platform::is_terminal(STDERR_FILENO))
            return;
        try {
            shower_ = std::thread([this] { show(); });
        } catch (const std::system_error&) {
            // No thread to spare: no progress shown.
        }
    }
    ~progress()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            over_ = true;
        }
        cv_.notify_one();
        if (shower_.joinable())
            shower_.join();
    }
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;
    // Whether it is shown: the count is kept only then.
    bool on() const { return shower_.joinable(); }

  private:
    void show()
    {
        std::unique_lock<std::mutex> l(m_);
        bool shown = false;
        while (!cv_.wait_for(l, std::chrono::seconds(1), [this] { return over_; })) {
            line("\r");
            shown = true;
        }
        if (shown)
            line("\r", "\n");
    }
    void line(const char* before, const char* after = "")
    {
        std::string text = std::string(before) + "pwset: hashed " + std::to_string(done_.load()) +
                           " of " + std::to_string(total_) + " users" + after;
        (void)platform::writeall(STDERR_FILENO, {text});
    }

    std::size_t total_;
    const std::atomic<std::size_t>& done_;
    std::mutex m_;
    std::condition_variable cv_;
    bool over_ = false;
    std::thread shower_;
};

// What one hashing thread made: its entries, one after another in blocks
// that never move (an edit views its entry as soon as it is made), and its
// first failure; handed over once, at its end.
struct done {
    std::vector<std::unique_ptr<char[]>> blocks;
    char* at = nullptr;
    std::size_t left = 0;
    std::size_t first_failed = std::numeric_limits<std::size_t>::max();
    pwfile::hashres why = pwfile::hashres::ok;

    std::string_view add(std::string_view user, std::string_view hash)
    {
        std::size_t n = user.size() + 1 + hash.size();
        if (n > left) {
            left = std::max(n, std::size_t{16} * 1024);
            blocks.push_back(std::make_unique_for_overwrite<char[]>(left));
            at = blocks.back().get();
        }
        char* e = at;
        std::memcpy(e, user.data(), user.size());
        e[user.size()] = ':';
        std::memcpy(e + user.size() + 1, hash.data(), hash.size());
        at += n;
        left -= n;
        return {e, n};
    }
};

// How far an edit's hashing is.
enum : std::uint8_t { pending = 0, made = 1, refused = 2 };

// What every hashing thread reads, a copy in each: nothing it reads often
// lies beside what another thread writes (the one writing its own entries
// would otherwise hold up the others on every read).
struct job {
    edit* edits;
    std::atomic<std::uint8_t>* state; // each edit's, set once its entry is made or refused
    std::size_t n;
    const unsigned char* salts;
    std::size_t each; // salt bytes a user
    const pwfile::method* m;
    unsigned long cost;
    std::atomic<std::size_t>* next;   // the first user no thread has taken
    std::size_t few;                  // users taken at once
    std::atomic<std::size_t>* hashed; // counted for the progress shown, or null
    std::atomic<bool>* oom;           // a thread ran out of memory: the rest is never made
};

// Hashes user i into its edit's entry, kept in d.
void hash_one(const job& j, std::size_t i, done& d, secret& pw, std::string& hash,
              pwfile::hashspace& space)
{
    edit& e = j.edits[i];
    pw.wipe();
    pw.append(e.wanted.data(), e.wanted.size());
    pwfile::hashres r = pwfile::hash_password(*j.m, j.cost, pw.s, hash, space,
                                              std::span(j.salts + i * j.each, j.each));
    if (r != pwfile::hashres::ok) {
        if (i < d.first_failed) {
            d.first_failed = i;
            d.why = r;
        }
        j.state[i].store(refused, std::memory_order_release);
        return;
    }
    e.entry = d.add(e.user, hash);
    j.state[i].store(made, std::memory_order_release);
}

// Hashes the users not yet taken, a few at a time, into d.
void hash_some(job j, done& d)
{
    try {
        pwfile::hashspace space;
        secret pw;
        std::string hash;
        for (std::size_t from; (from = j.next->fetch_add(j.few)) < j.n;) {
            std::size_t to = std::min(from + j.few, j.n);
            for (std::size_t i = from; i < to; ++i)
                hash_one(j, i, d, pw, hash, space);
            if (j.hashed)
                *j.hashed += to - from;
        }
    } catch (const std::bad_alloc&) {
        *j.oom = true;
    }
}

// A batch's hashing: every edit's password made into its entry. The first
// two are hashed at the start, the second timed; the rest go to a thread for
// each CPU this run may use, but to no more threads than the rest of the
// work keeps busy for a while each (a thread costs some tens of microseconds
// to start, and a batch of traditional hashes can be done sooner). Every
// salt is drawn from the random source at once, before any hashing. Hashes
// that are quick to make may still be made while the file is rewritten,
// which waits for each entry as it comes to its user (ready).
class hashing final : public pending_entries {
  public:
    hashing(std::vector<edit>& edits, const pwfile::method& m, unsigned long cost)
        : edits_(edits), m_(m), cost_(cost)
    {
    }
    hashing(const hashing&) = delete;
    hashing& operator=(const hashing&) = delete;
    ~hashing() { join(); }

    // Starts the hashing; with may_overlap it may return before every entry
    // is made (see ready and finish).
    void start(bool may_overlap);
    // Waits for edit i's entry; false if it was refused or will never come.
    bool ready(std::size_t i) const override;
    // Waits for every entry: the first refusal, in the edits' order, or none.
    failure finish() override;
    // Whether entries are still being made after start.
    bool overlapping() const { return overlapping_; }

  private:
    void join();

    std::vector<edit>& edits_;
    const pwfile::method& m_;
    unsigned long cost_;
    secret salts_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
    // On lines of their own: every thread takes users from the one.
    alignas(64) std::atomic<std::size_t> next_{1};
    alignas(64) std::atomic<std::size_t> hashed_{0};
    alignas(64) std::atomic<bool> oom_{false};
    std::optional<progress> shown_;
    std::vector<done> dones_;
    std::vector<std::thread> pool_;
    bool random_failed_ = false;
    bool overlapping_ = false;
};

void hashing::start(bool may_overlap)
{
    std::size_t n = edits_.size();
    std::size_t each = pwfile::salt_bytes(m_);
    salts_.s.resize(n * each);
    if (n == 0)
        return;
    if (platform::random_bytes(salts_.s.data(), salts_.s.size()) != 0) {
        random_failed_ = true;
        return;
    }
    state_ = std::make_unique<std::atomic<std::uint8_t>[]>(n);
    shown_.emplace(n, hashed_);
    // Users are taken by whichever thread is free, so that one started late
    // or slowed down holds up none of the others: fast hashes a few at a
    // time, slow ones one by one (so that the last to end ends soon after
    // the others).
    job j{edits_.data(),
          state_.get(),
          n,
          reinterpret_cast<const unsigned char*>(salts_.s.data()),
          each,
          &m_,
          cost_,
          &next_,
          16,
          shown_->on() ? &hashed_ : nullptr,
          &oom_};
    // The first hash pays for the method's start (its tables, its space):
    // for a quick one a second, where there is one, is the time each takes.
    done mine;
    double one = 0;
    {
        pwfile::hashspace space;
        secret pw;
        std::string hash;
        std::size_t i = 0;
        for (; i < std::min<std::size_t>(n, 2) && (i == 0 || one < 1e-3); ++i) {
            double t0 = platform::monotonic_s();
            hash_one(j, i, mine, pw, hash, space);
            one = platform::monotonic_s() - t0;
        }
        next_ = hashed_ = i;
    }
    if (one > 50e-6)
        j.few = 1;
    constexpr double worth_a_thread = 200e-6; // seconds of hashing
    auto busy = static_cast<std::size_t>(static_cast<double>(n - next_) * one / worth_a_thread);
    std::size_t threads = std::clamp<std::size_t>(busy, 1, std::min(platform::usable_cores(), n));
    dones_.resize(threads);
    {
        // The threads start with the signals that run the handler held, so
        // that the handler only ever runs on this one.
        platform::outside_signals_held held;
        try {
            while (pool_.size() + 1 < threads) {
                std::size_t k = pool_.size() + 1;
                pool_.emplace_back([this, j, k] {
                    done d;
                    hash_some(j, d);
                    dones_[k] = std::move(d);
                });
            }
        } catch (const std::system_error&) {
            // Fewer threads then: those running, and this one, do it all.
        }
    }
    // Quick hashes on threads of their own are made while the file is
    // rewritten: the rewrite takes longer than they do, and meets its users
    // in about the order they are made. Not if the first ones failed: the
    // update would only be begun to be given up.
    overlapping_ = may_overlap && j.few > 1 && !pool_.empty() && !shown_->on() &&
                   mine.first_failed == std::numeric_limits<std::size_t>::max();
    if (!overlapping_)
        hash_some(j, mine);
    dones_[0] = std::move(mine);
}

bool hashing::ready(std::size_t i) const
{
    for (int spins = 0;; ++spins) {
        std::uint8_t s = state_[i].load(std::memory_order_acquire);
        if (s != pending)
            return s == made;
        if (oom_.load(std::memory_order_relaxed))
            return false;
        if (spins > 64)
            std::this_thread::yield();
    }
}

void hashing::join()
{
    for (std::thread& t : pool_)
        if (t.joinable())
            t.join();
    shown_.reset();
}

failure hashing::finish()
{
    if (random_failed_)
        return hashed(pwfile::hashres::failed, m_, cost_);
    join();
    if (oom_)
        throw std::bad_alloc();
    std::size_t first = std::numeric_limits<std::size_t>::max();
    pwfile::hashres why = pwfile::hashres::ok;
    for (const done& d : dones_)
        if (d.first_failed < first) {
            first = d.first_failed;
            why = d.why;
        }
    return why == pwfile::hashres::ok ? failure{} : hashed(why, m_, cost_);
}

// Whether every edit's hash may be set (--hashed): the first refused, in
// the input's order. libcrypt's look at each costs a hash at its kind's
// least cost, so they are spread over the CPUs this run may use.
failure settable_hashes(const std::vector<edit>& edits)
{
    std::size_t threads = std::clamp<std::size_t>(edits.size() / 64, 1, platform::usable_cores());
    std::vector<failure> first(threads);
    auto judge = [&](std::size_t t) {
        for (std::size_t i = t; i < edits.size(); i += threads)
            if (failure f = settable_hash(edits[i].user, edits[i].wanted)) {
                first[t] = std::move(f);
                first[t].status = static_cast<int>(i) + 1; // its line, for the order
                return;
            }
    };
    std::vector<std::thread> pool;
    {
        platform::outside_signals_held held;
        try {
            for (std::size_t t = 1; t < threads; ++t)
                pool.emplace_back(judge, t);
        } catch (const std::system_error&) {
            // Fewer threads: this one judges the rest.
            for (std::size_t t = pool.size() + 1; t < threads; ++t)
                judge(t);
        }
    }
    judge(0);
    for (std::thread& t : pool)
        t.join();
    failure* refused = nullptr;
    for (failure& f : first)
        if (f && (!refused || f.status < refused->status))
            refused = &f;
    if (!refused)
        return {};
    refused->status = 1;
    return *refused;
}

// The edits the input's lines ask for, read into in; their users in users;
// their entries made by hashes with m (none with --hashed), which may still
// be making them when this returns (see batch).
failure entries(const call& c, secret& in, std::optional<hashing>& hashes, std::vector<edit>& edits,
                std::optional<pwfile::keytable>& users, const pwfile::method*& m)
{
    if (!c.hashed)
        if (failure f = choose_method(c, m))
            return f;
    int from = c.password_fd >= 0 ? c.password_fd : STDIN_FILENO;
    // Typed at a terminal, with echo off: say what is awaited.
    if (platform::is_terminal(from))
        (void)platform::writeall(STDERR_FILENO, {"Enter USER:PASSWORD lines, then Ctrl-D:\n"});
    if (!read_all(from, in))
        return fault({"Could not read standard input.\n"});
    if (in.s.empty())
        return no_password();
    if (failure f = split(in.s, edits, users))
        return f;
    if (c.hashed) {
        // Each line's part after its first ':' is the hash, set as it is:
        // the entry is the line itself.
        if (failure f = settable_hashes(edits))
            return f;
        for (edit& e : edits)
            e.entry = std::string_view(e.user.data(), e.user.size() + 1 + e.wanted.size());
        return {};
    }
    std::size_t longest = 0;
    for (const edit& e : edits)
        longest = std::max(longest, e.wanted.size());
    warn_long(*m, longest);
    warn_fast(*m);
    // Only a cost above the method's default can be slow: timed once.
    if (c.cost > m->usual) {
        pwfile::hashspace space;
        warn_slow(*m, c.cost, pwfile::hash_seconds(*m, c.cost, space));
    }
    hashes.emplace(edits, *m, c.cost);
    // --ensure compares and --check only reads: every entry is made first.
    hashes->start(!c.ensure && !c.check);
    return {};
}

// What each edit wants is kept to the end of the update only for --ensure,
// to compare with; the passwords are wiped once hashed.
void forget_wanted(const call& c, secret& in, std::vector<edit>& edits)
{
    if (c.ensure)
        return;
    for (edit& e : edits) {
        if (!c.hashed)
            in.wipe(e.wanted);
        e.wanted = {};
    }
}

} // namespace

int batch(const call& c)
{
    secret in; // the lines: the edits' users, and with --ensure what they want
    std::vector<edit> edits;
    std::optional<pwfile::keytable> users; // the edits' users, from the input's check
    std::optional<hashing> hashes;         // after edits: its threads write them
    long group = -1;
    const pwfile::method* m = nullptr;
    failure f = choose_group(c, group);
    if (!f)
        f = entries(c, in, hashes, edits, users, m);
    if (f)
        return report(voice::options, f);
    how h{c.create, group, c.ensure, c.hashed, c.check};
    h.users = users ? &*users : nullptr;
    h.method = m;
    h.cost = c.cost;
    if (hashes && hashes->overlapping()) {
        h.pending = &*hashes;
    } else if (hashes) {
        f = hashes->finish();
        forget_wanted(c, in, edits);
        if (f)
            return report(voice::options, f);
    } else {
        forget_wanted(c, in, edits);
    }
    f = update(c.path, edits, change::set, h);
    if (h.pending) {
        // Every entry is made by now, or the update said why one was not.
        (void)hashes->finish();
        forget_wanted(c, in, edits);
    }
    return report(voice::options, f);
}

} // namespace tool
