// Setting many passwords in one rewrite (-b): USER:PASSWORD lines on
// standard input, every one checked before any is hashed and before the
// lock, then hashed on every core.
#include "platform/clock.h"
#include "platform/cores.h"
#include "platform/fd.h"
#include "platform/random.h"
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

// The entries a batch's hashing made: each thread's one after another in a
// text of its own, so that no thread writes where another does, and where
// each item's is.
struct made {
    struct place {
        std::size_t at;
        std::uint32_t size;
        std::uint32_t text;
    };
    std::vector<std::string> texts;
    std::unique_ptr<place[]> places;
    // The first item whose hash failed, and why; none if every one is made.
    std::size_t first_failed = std::numeric_limits<std::size_t>::max();
    pwfile::hashres why = pwfile::hashres::ok;

    std::string_view entry(std::size_t i) const
    {
        return std::string_view(texts[places[i].text]).substr(places[i].at, places[i].size);
    }
};

// What one hashing thread did: its entries and its first failure, handed
// over once, at its end.
struct done {
    std::string text;
    std::size_t first_failed = std::numeric_limits<std::size_t>::max();
    pwfile::hashres why = pwfile::hashres::ok;
};

// What every hashing thread reads, a copy in each: nothing it reads often
// lies beside what another thread writes (the one writing its own entries
// would otherwise hold up the others on every read).
struct job {
    const edit* edits;
    std::size_t n;
    const unsigned char* salts;
    std::size_t each; // salt bytes a user
    const pwfile::method* m;
    unsigned long cost;
    made::place* places;
    std::atomic<std::size_t>* next;   // the first user no thread has taken
    std::size_t few;                  // users taken at once
    std::atomic<std::size_t>* hashed; // counted for the progress shown, or null
    std::atomic<bool>* oom;
};

// Hashes user i into d's text, as thread k.
void hash_one(const job& j, std::size_t i, std::uint32_t k, done& d, secret& pw, std::string& hash,
              pwfile::hashspace& space)
{
    const edit& e = j.edits[i];
    pw.wipe();
    pw.append(e.wanted.data(), e.wanted.size());
    pwfile::hashres r = pwfile::hash_password(*j.m, j.cost, pw.s, hash, space,
                                              std::span(j.salts + i * j.each, j.each));
    if (r != pwfile::hashres::ok) {
        if (i < d.first_failed) {
            d.first_failed = i;
            d.why = r;
        }
        return;
    }
    j.places[i] = {d.text.size(), static_cast<std::uint32_t>(e.user.size() + 1 + hash.size()), k};
    d.text.append(e.user).append(1, ':').append(hash);
}

// Hashes the users not yet taken, as thread k, a few at a time, into d.
void hash_some(job j, std::uint32_t k, done& d)
{
    try {
        pwfile::hashspace space;
        secret pw;
        std::string hash;
        for (std::size_t from; (from = j.next->fetch_add(j.few)) < j.n;) {
            std::size_t to = std::min(from + j.few, j.n);
            for (std::size_t i = from; i < to; ++i)
                hash_one(j, i, k, d, pw, hash, space);
            if (j.hashed)
                *j.hashed += to - from;
        }
    } catch (const std::bad_alloc&) {
        *j.oom = true;
    }
}

// Hashes every edit's password into its entry in out. The first is hashed
// here and timed; the rest go to a thread for each CPU this run may use, but
// to no more threads than the rest of the work keeps busy for a while each
// (a thread costs some tens of microseconds to start, and a batch of
// traditional hashes can be done sooner). Every salt is drawn from the
// random source at once, before any hashing.
void hash_all(const std::vector<edit>& edits, const pwfile::method& m, unsigned long cost,
              made& out)
{
    std::size_t n = edits.size();
    std::size_t each = pwfile::salt_bytes(m);
    secret salts;
    salts.s.resize(n * each);
    if (n == 0)
        return;
    if (platform::random_bytes(salts.s.data(), salts.s.size()) != 0) {
        out.first_failed = 0;
        out.why = pwfile::hashres::failed;
        return;
    }
    out.places = std::make_unique_for_overwrite<made::place[]>(n);
    // On lines of their own: every thread takes users from the one.
    alignas(64) std::atomic<std::size_t> next{1};
    alignas(64) std::atomic<std::size_t> hashed{0};
    alignas(64) std::atomic<bool> oom{false};
    progress shown(n, hashed);
    // Users are taken by whichever thread is free, so that one started late
    // or slowed down holds up none of the others: fast hashes a few at a
    // time, slow ones one by one (so that the last to end ends soon after
    // the others).
    job j{edits.data(),
          n,
          reinterpret_cast<const unsigned char*>(salts.s.data()),
          each,
          &m,
          cost,
          out.places.get(),
          &next,
          16,
          shown.on() ? &hashed : nullptr,
          &oom};
    double t0 = platform::monotonic_s();
    done mine;
    {
        pwfile::hashspace space;
        secret pw;
        std::string hash;
        hash_one(j, 0, 0, mine, pw, hash, space);
        hashed = 1;
    }
    double one = platform::monotonic_s() - t0;
    if (one > 50e-6)
        j.few = 1;
    constexpr double worth_a_thread = 200e-6; // seconds of hashing
    auto busy = static_cast<std::size_t>(static_cast<double>(n - 1) * one / worth_a_thread);
    std::size_t threads = std::clamp<std::size_t>(busy, 1, std::min(platform::usable_cores(), n));
    std::vector<done> dones(threads);
    std::vector<std::thread> pool;
    try {
        while (pool.size() + 1 < threads) {
            auto k = static_cast<std::uint32_t>(pool.size() + 1);
            pool.emplace_back([j, k, &dones] {
                done d;
                hash_some(j, k, d);
                dones[k] = std::move(d);
            });
        }
    } catch (const std::system_error&) {
        // Fewer threads then: those running, and this one, do it all.
    }
    hash_some(j, 0, mine);
    for (std::thread& t : pool)
        t.join();
    if (oom)
        throw std::bad_alloc();
    dones[0] = std::move(mine);
    out.texts.reserve(dones.size());
    for (done& d : dones) {
        out.texts.push_back(std::move(d.text));
        if (d.first_failed < out.first_failed) {
            out.first_failed = d.first_failed;
            out.why = d.why;
        }
    }
}

// The edits the input's lines ask for, read into in, their entries kept in
// entries; their users in users.
failure entries(const call& c, secret& in, made& entries, std::vector<edit>& edits,
                std::optional<pwfile::keytable>& users)
{
    const pwfile::method* m = nullptr;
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
    // What each edit wants is kept to the end of the update only for
    // --ensure, to compare with.
    if (c.hashed) {
        // Each line's part after its first ':' is the hash, set as it is:
        // the entry is the line itself.
        for (edit& e : edits) {
            if (failure f = settable_hash(e.user, e.wanted))
                return f;
            e.entry = std::string_view(e.user.data(), e.user.size() + 1 + e.wanted.size());
            if (!c.ensure)
                e.wanted = {};
        }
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
    hash_all(edits, *m, c.cost, entries);
    if (entries.first_failed < edits.size())
        return hashed(entries.why, *m, c.cost);
    for (std::size_t i = 0; i < edits.size(); ++i) {
        edit& e = edits[i];
        e.entry = entries.entry(i);
        if (!c.ensure) {
            in.wipe(e.wanted);
            e.wanted = {};
        }
    }
    return {};
}

} // namespace

int batch(const call& c)
{
    secret in;   // the lines: the edits' users, and with --ensure what they want
    made hashes; // the new entries
    std::vector<edit> edits;
    std::optional<pwfile::keytable> users; // the edits' users, from the input's check
    long group = -1;
    failure f = choose_group(c, group);
    if (!f)
        f = entries(c, in, hashes, edits, users);
    if (f)
        return report(voice::options, f);
    how h{c.create, group, c.ensure, c.hashed, c.check};
    h.users = users ? &*users : nullptr;
    return report(voice::options, update(c.path, edits, change::set, h));
}

} // namespace tool
