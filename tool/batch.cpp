// Setting many passwords in one rewrite (-b): USER:PASSWORD lines on
// standard input, every one checked before any is hashed, then all hashed
// on every core before the lock.
#include "platform/cores.h"
#include "platform/fd.h"
#include "platform/signals.h"
#include "pwfile/keys.h"
#include "pwfile/names.h"
#include "tool/forms.h"
#include "tool/hashall.h"
#include "tool/password.h"
#include "tool/set.h"
#include "transaction/messages.h"
#include "transaction/update.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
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

// The lines of all, read from `from` (as messages name it), each checked, as
// edits; their users in seen, in their order.
failure split(std::string_view all, const std::string& from, std::vector<edit>& edits,
              std::optional<pwfile::keytable>& seen)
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
            return fault({"Line ", std::to_string(no), " of ", from, ": ", why});
        if (lf == std::string_view::npos)
            return {};
    }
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
// their entries made in texts with m (none with --hashed).
failure entries(const call& c, secret& in, std::vector<entry_text>& texts, std::vector<edit>& edits,
                std::optional<pwfile::keytable>& users, const pwfile::method*& m)
{
    if (!c.hashed)
        if (failure f = choose_method(c, m))
            return f;
    int from = c.password_fd >= 0 ? c.password_fd : STDIN_FILENO;
    std::string named = input_named(c.password_fd);
    // Typed at a terminal, with echo off: the file first, as the set form
    // does (nobody types lines that cannot be set), then what is awaited.
    if (platform::is_terminal(from)) {
        if (failure f = check_pwfile(c))
            return f;
        (void)platform::writeall(STDERR_FILENO, {"Enter USER:PASSWORD lines, then Ctrl-D:\n"});
    }
    if (int err = read_all(from, in)) {
        failure f = fault({"Could not read ", named, ".\n"});
        f.note = std::strerror(err);
        return f;
    }
    if (in.s.empty())
        return no_password();
    if (failure f = split(in.s, named, edits, users))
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
    bool high_bit = false;
    for (const edit& e : edits) {
        longest = std::max(longest, e.wanted.size());
        high_bit = high_bit || high_bit_counts(*m, e.wanted);
    }
    warn_long(*m, longest, high_bit);
    warn_fast(*m);
    // Only a cost above the method's default can be slow: timed once.
    if (c.cost > m->usual) {
        pwfile::hashspace space;
        warn_slow(*m, c.cost, pwfile::hash_seconds(*m, c.cost, space));
    }
    return hash_all(edits, *m, c.cost, texts);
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
    std::vector<entry_text> texts;         // the entries the edits view
    long group = -1;
    const pwfile::method* m = nullptr;
    failure f = choose_group(c, group);
    if (!f)
        f = entries(c, in, texts, edits, users, m);
    if (f)
        return report(voice::options, f);
    forget_wanted(c, in, edits);
    how h{c.create, group, c.ensure, c.hashed, c.check};
    h.users = users ? &*users : nullptr;
    h.method = m;
    h.cost = c.cost;
    return report(voice::options, update(c.path, edits, change::set, h));
}

} // namespace tool
