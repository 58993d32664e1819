// Setting one user's password: the classic run, the option form, and
// printing the entry (-n); and the hashing policy they share with a batch.
#include "tool/set.h"
#include "transaction/messages.h"

#include "platform/clock.h"
#include "platform/filecheck.h"
#include "pwfile/entry.h"
#include "pwfile/format.h"
#include "pwfile/kinds.h"
#include "tool/apply.h"
#include "tool/forms.h"
#include "tool/password.h"
#include "transaction/open.h"

#include <cstdio>
#include <vector>

namespace tool {

using transaction::edit;
using transaction::failure;
using transaction::fault;
using transaction::not_hashed;
using transaction::output_lost;
using transaction::report;
using transaction::say;
using transaction::secret;
using transaction::voice;
using transaction::warn;

failure choose_method(const call& c, const pwfile::method*& m)
{
    std::string_view name = c.method.empty() ? pwfile::default_method : c.method;
    // A bad value of -m or -C is a call no form takes: a usage error.
    m = pwfile::find_method(name);
    if (!m)
        return fault(16, {"Unknown hash method ", name, " (there are ", pwfile::method_names(),
                          "; pwset -m help lists those this system offers).\n"});
    if (c.cost && m->high == 0)
        return fault(16, {"Hash method ", m->name, " takes no cost.\n"});
    if (c.cost && (c.cost < m->low || c.cost > m->high))
        return fault(16, {"Cost ", std::to_string(c.cost), " is out of range for ", m->name, " (",
                          std::to_string(m->low), " to ", std::to_string(m->high), ").\n"});
    return {};
}

failure choose_group(const call& c, long& group)
{
    group = -1;
    if (!c.group)
        return {};
    gid_t gid = 0;
    if (!platform::group_named(c.group, gid))
        return fault(16, {"Unknown group ", c.group, ".\n"});
    group = static_cast<long>(gid);
    return {};
}

failure settable_hash(std::string_view user, std::string_view hash)
{
    // A whole hash of a kind -v can check, in a field of its own; never a
    // password in the clear, which is no hash at all. One cut short or
    // mistyped would let nobody log in.
    auto malformed = [&](std::string_view why) {
        return fault({"The hash given for user ", user, " is malformed: ", why, ".\n"});
    };
    if (!pwfile::fits_field(hash))
        return malformed("it holds a ':' or a line end, which would end its field");
    pwfile::kind k = pwfile::kind_of(hash);
    if (!k.m->settable)
        return fault(
            {"The hash given for user ", user, " is not of a kind this system can check.\n"});
    if (k.malformed)
        return malformed(k.why);
    if (std::string why; !pwfile::libcrypt_takes(hash, k, why))
        return malformed(why);
    return {};
}

void warn_slow(const pwfile::method& m, unsigned long cost, double seconds)
{
    // A server pays one hash at every login it checks.
    if (seconds <= 0.1)
        return;
    char line[200];
    (void)std::snprintf(
        line, sizeof line,
        "Warning: each login will take about %.1f s on the server: one hash with %s "
        "at cost %lu takes that here.\n",
        seconds, m.name, cost ? cost : m.usual);
    warn(voice::options, line);
}

void warn_fast(const pwfile::method& m)
{
    if (m.fast)
        warn(voice::options, std::string("Warning: ") + m.name +
                                 " is a fast hash: a stolen file is easy to guess passwords "
                                 "from.\n");
}

bool high_bit_counts(const pwfile::method& m, std::string_view pw)
{
    if (!m.seven_bits)
        return false;
    for (unsigned char b : pw.substr(0, m.counts ? m.counts : pw.size()))
        if (b >= 0x80)
            return true;
    return false;
}

void warn_long(const pwfile::method& m, std::size_t longest, bool high_bit)
{
    // What the method counts is bytes, whatever characters they make.
    std::size_t counts = m.counts;
    if (counts && longest > counts)
        warn(voice::options, std::string("Warning: only the first ") + std::to_string(counts) +
                                 " bytes of a password count with " + m.name + ".\n");
    if (high_bit)
        warn(voice::options, std::string("Warning: ") + m.name +
                                 " drops the eighth bit of each byte: a character outside ASCII "
                                 "(two to four bytes) matches other characters.\n");
}

failure check_pwfile(const call& c)
{
    platform::pwpath f;
    failure r = transaction::open_pwfile(c.path, false, f);
    if (r && c.create && platform::absent(c.path))
        return {};
    return r;
}

namespace {

// The new entry "user:hash" of one user, the password (with --hashed the
// hash) given or read into pw; m the method it is made with (none with
// --hashed).
failure one_entry(const call& c, secret& pw, std::string& entry, const pwfile::method*& m)
{
    m = nullptr;
    if (c.hashed) {
        if (failure f = get_password(c.password, "Hash: ", false, c.password_fd, pw))
            return f;
        if (failure f = settable_hash(c.user, pw.s))
            return f;
        entry = std::string(c.user) + ":" + pw.s;
        return {};
    }
    if (failure f = choose_method(c, m))
        return f;
    if (failure f = get_password(c.password, "New password: ", true, c.password_fd, pw))
        return f;
    // Hashing wipes what it is given: it gets a copy, and pw stays for
    // --ensure to compare.
    secret given;
    given.append(pw.s.data(), pw.s.size());
    warn_long(*m, pw.s.size(), high_bit_counts(*m, pw.s));
    warn_fast(*m);
    pwfile::hashspace space;
    std::string hash;
    double t0 = platform::thread_cpu_s();
    if (failure f = transaction::refusal(pwfile::hash_password(*m, c.cost, given.s, hash, space),
                                         m->name, c.cost))
        return f;
    warn_slow(*m, c.cost, platform::thread_cpu_s() - t0);
    entry = std::string(c.user) + ":" + hash;
    return {};
}

} // namespace

int classic(const call& c)
{
    const std::string user = c.user;
    secret pw;
    take_argument(c.password, pw);
    std::string entry;
    if (!pwfile::add_password(user, pw.s, entry))
        return report(voice::classic, not_hashed());
    pw.wipe();
    std::vector<edit> edits(1);
    edits[0].user = user;
    edits[0].entry = entry;
    return apply(c.path, edits, {.speaks = voice::classic, .tell_early = true});
}

int set(const call& c)
{
    std::vector<edit> edits(1);
    edits[0].user = c.user;
    // At a terminal the file first: nobody is asked for a password that
    // cannot be set. From a descriptor, the password first, before any
    // file of this run's is open.
    bool from_fd = c.password_fd >= 0;
    long group = -1;
    secret pw; // kept for --ensure, to the end of the update
    std::string entry;
    const pwfile::method* m = nullptr;
    failure f = choose_group(c, group);
    if (!f)
        f = from_fd ? one_entry(c, pw, entry, m) : check_pwfile(c);
    if (!f)
        f = from_fd ? check_pwfile(c) : one_entry(c, pw, entry, m);
    if (f)
        return report(voice::options, f);
    edits[0].entry = entry;
    if (c.ensure)
        edits[0].wanted = pw.s;
    return apply(c.path, edits, setting(c, group, m));
}

int print(const call& c)
{
    std::string entry;
    secret pw;
    const pwfile::method* m = nullptr;
    if (failure f = one_entry(c, pw, entry, m))
        return report(voice::options, f);
    if (!say({entry, "\n"}))
        return report(voice::options, output_lost());
    return 0;
}

int methods(const call&)
{
    // Strongest first; each with what one hash at its default cost takes
    // here (a server pays it at every login it checks).
    std::string s;
    pwfile::hashspace space;
    for (const pwfile::method* m : pwfile::offered_methods()) {
        char costs[64];
        if (m->high)
            (void)std::snprintf(costs, sizeof costs, "cost %lu to %lu, default %lu", m->low,
                                m->high, m->usual);
        else
            (void)std::snprintf(costs, sizeof costs, "no cost");
        double ms = pwfile::hash_seconds(*m, 0, space) * 1000;
        bool chosen = m->name == pwfile::default_method;
        char took[32] = "under 1";
        if (ms >= 1)
            (void)std::snprintf(took, sizeof took, "%.0f", ms);
        char line[160];
        (void)std::snprintf(line, sizeof line, "%-10s%-38s%s ms a hash here%s\n", m->name, costs,
                            took, chosen ? " (the default)" : "");
        s += line;
    }
    if (!say({s}))
        return report(voice::options, output_lost());
    return 0;
}

} // namespace tool
