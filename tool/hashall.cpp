#include "tool/hashall.h"

#include "platform/clock.h"
#include "platform/cores.h"
#include "platform/pages.h"
#include "platform/random.h"
#include "platform/signals.h"
#include "platform/threads.h"
#include "tool/progress.h"
#include "tool/set.h"
#include "transaction/interrupt.h"
#include "transaction/messages.h"
#include "transaction/secret.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

namespace tool {

using transaction::edit;
using transaction::failure;
using transaction::secret;

std::string_view entry_text::add(std::string_view user, std::string_view hash)
{
    std::size_t n = user.size() + 1 + hash.size();
    if (n > left_) {
        left_ = std::max(n, std::size_t{16} * 1024);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(left_));
        at_ = blocks_.back().get();
    }
    char* e = at_;
    std::memcpy(e, user.data(), user.size());
    e[user.size()] = ':';
    std::memcpy(e + user.size() + 1, hash.data(), hash.size());
    at_ += n;
    left_ -= n;
    return {e, n};
}

namespace {

// What one hashing thread made: its entries, and its first failure.
struct done {
    entry_text text;
    std::size_t first_failed = std::numeric_limits<std::size_t>::max();
    pwfile::fault why = pwfile::fault::none;
};

// What every hashing thread reads, a copy in each: nothing it reads often
// lies beside what another thread writes.
struct job {
    edit* edits;
    std::size_t n;
    const unsigned char* salts;
    std::size_t each; // salt bytes a user
    const pwfile::method* m;
    unsigned long cost;
    std::atomic<std::size_t>* next;   // the first user no thread has taken
    std::size_t few;                  // users taken at once
    std::atomic<std::size_t>* hashed; // counted for the progress shown, or null
    std::atomic<bool>* oom;           // a thread ran out of memory
};

// The counters every thread shares, each on a line of its own.
struct shared {
    alignas(64) std::atomic<std::size_t> next{0};
    alignas(64) std::atomic<std::size_t> hashed{0};
    alignas(64) std::atomic<bool> oom{false};
};

// What a thread hashes with, made once, its space at `at` (mapped with the
// other threads').
struct tools {
    explicit tools(void* at) : space(at) {}
    pwfile::hashspace space;
    secret pw;
    std::string hash;
};

// The spaces of a batch's threads, each 4 KiB apart from the next (no cache
// line shared), in one mapping: made before the threads start and unmapped
// once they have all ended. A space mapped and unmapped by each thread of
// its own had the kernel stop every other thread's CPU to forget the pages
// of the one that ended (a run of quick hashes on 15 CPUs: 15 such stops
// while the others still hashed).
class spaces {
  public:
    explicit spaces(std::size_t count) : pages_(count * stride()) {}
    void* at(std::size_t k) const
    {
        return static_cast<unsigned char*>(pages_.get()) + k * stride();
    }

  private:
    static std::size_t stride() { return (pwfile::hashspace::bytes() + 4095) / 4096 * 4096; }
    platform::secret_pages pages_;
};

// Hashes user i into its edit's entry, kept in d.
void hash_one(const job& j, std::size_t i, done& d, tools& t)
{
    edit& e = j.edits[i];
    t.pw.wipe();
    t.pw.append(e.wanted.data(), e.wanted.size());
    pwfile::fault r = pwfile::hash_password(*j.m, j.cost, t.pw.s, t.hash, t.space,
                                            std::span(j.salts + i * j.each, j.each));
    if (r == pwfile::fault::none) {
        e.entry = d.text.add(e.user, t.hash);
    } else if (i < d.first_failed) {
        d.first_failed = i;
        d.why = r;
    }
}

// Hashes the users not yet taken, a few at a time, into d, with t (a new
// one over the space at `at` if none is given).
void hash_some(job j, done& d, tools* given, void* at = nullptr)
{
    try {
        std::optional<tools> own;
        tools& t = given ? *given : own.emplace(at);
        for (std::size_t from; (from = j.next->fetch_add(j.few)) < j.n;) {
            std::size_t to = std::min(from + j.few, j.n);
            for (std::size_t i = from; i < to; ++i)
                hash_one(j, i, d, t);
            if (j.hashed)
                *j.hashed += to - from;
        }
    } catch (const std::bad_alloc&) {
        j.oom->store(true);
        j.next->store(j.n); // the others stop too: the batch is given up
    }
}

// The first users hashed here, and the seconds one hash takes. The first
// pays for the method's start (its tables, its space): for a quick method
// a second, where there is one, is the one timed.
double first_hashes(job& j, done& d, tools& t)
{
    double one = 0;
    std::size_t i = 0;
    for (; i < std::min<std::size_t>(j.n, 2) && (i == 0 || one < 1e-3); ++i) {
        double t0 = platform::monotonic_s();
        hash_one(j, i, d, t);
        one = platform::monotonic_s() - t0;
    }
    j.next->store(i);
    if (j.hashed)
        *j.hashed = i;
    return one;
}

// A thread for each CPU this run may use, but no more than the rest of the
// work keeps busy for a while each (a thread costs some tens of
// microseconds to start, and a batch of traditional hashes can be done
// sooner).
std::size_t threads_for(std::size_t left, double one, std::size_t most)
{
    constexpr double worth_a_thread = 200e-6; // seconds of hashing
    auto busy = static_cast<std::size_t>(static_cast<double>(left) * one / worth_a_thread);
    return std::clamp<std::size_t>(busy, 1, most);
}

// Hashes every user of j into dones: this thread its first users, timed,
// then as many threads as the rest keeps busy, each taking users as it is
// free. Out of memory anywhere gives the batch up (counts.oom).
void fan_out(job& j, shared& counts, std::vector<done>& dones)
{
    std::optional<progress> shown;
    std::optional<spaces> room;     // a space for each thread there may be
    std::vector<std::jthread> pool; // joined when it goes, before the rest
    {
        // The threads start with the signals that run the handler held,
        // so that the handler only ever runs on this one.
        platform::outside_signals_held held;
        shown.emplace(j.n, counts.hashed);
    }
    if (shown->on())
        j.hashed = &counts.hashed;
    try {
        // One never used costs nothing.
        std::size_t most = std::min(platform::usable_cores(), j.n);
        room.emplace(most);
        tools mine(room->at(0)); // this thread's, for all it hashes
        double one = first_hashes(j, dones[0], mine);
        if (one > 50e-6)
            j.few = 1;
        dones.resize(threads_for(j.n - counts.next, one, most));
        {
            platform::outside_signals_held held;
            // The library's methods need some KiB of stack: at 256 KiB each,
            // up to 160 threads' stacks are kept by the C library for reuse,
            // none unmapped as they are joined.
            platform::thread_stacks small(std::size_t{256} * 1024);
            try {
                pool.reserve(dones.size() - 1);
                for (std::size_t k = 1; k < dones.size(); ++k)
                    pool.emplace_back(
                        [j, &d = dones[k], at = room->at(k)] { hash_some(j, d, nullptr, at); });
            } catch (const std::system_error&) {
                // Fewer threads then: those running, and this one, do it all.
            }
        }
        hash_some(j, dones[0], &mine);
    } catch (const std::bad_alloc&) {
        counts.oom = true;
        counts.next = j.n; // the others stop too
    }
}

// The hash that failed first in the edits' order, if one did.
pwfile::fault first_failure(const std::vector<done>& dones)
{
    const done* first = &dones[0];
    for (const done& d : dones)
        if (d.first_failed < first->first_failed)
            first = &d;
    return first->why;
}

} // namespace

failure hash_all(std::vector<edit>& edits, const pwfile::method& m, unsigned long cost,
                 std::vector<entry_text>& texts)
{
    std::size_t n = edits.size();
    if (n == 0)
        return {};
    // Every salt drawn from the random source at once.
    std::size_t each = m.salt_bytes;
    secret salts;
    salts.s.resize(n * each);
    if (platform::random_bytes(salts.s.data(), salts.s.size()) != 0)
        return transaction::not_hashed();
    shared counts;
    std::vector<done> dones(1);
    // Users are taken by whichever thread is free, so that one started late
    // or slowed down holds up none of the others: quick hashes a few at a
    // time, slow ones one by one.
    job j{.edits = edits.data(),
          .n = n,
          .salts = reinterpret_cast<const unsigned char*>(salts.s.data()),
          .each = each,
          .m = &m,
          .cost = cost,
          .next = &counts.next,
          .few = 16,
          .hashed = nullptr,
          .oom = &counts.oom};
    fan_out(j, counts, dones);
    if (counts.oom)
        return transaction::out_of_memory();
    texts.clear();
    for (done& d : dones)
        texts.push_back(std::move(d.text));
    return transaction::refusal(first_failure(dones), m.name, cost);
}

} // namespace tool
