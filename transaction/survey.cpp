#include "transaction/survey.h"
#include "transaction/messages.h"

#include "platform/filecheck.h"
#include "pwfile/kinds.h"
#include "pwfile/lines.h"
#include "pwfile/methods.h"
#include "pwfile/textio.h"
#include "pwfile/verify.h"
#include "transaction/secret.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace transaction {

namespace {

// Counts the entries of the edits' users in what is left of in.
void count_entries(pwfile::tin& in, std::vector<edit>& edits, std::vector<std::string>& first)
{
    std::unordered_map<std::string_view, std::size_t> index;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        index.emplace(edits[i].user, i);
        longest = std::max(longest, edits[i].user.size());
    }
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
        if (at != index.end() && edits[at->second].found++ == 0)
            first[at->second] = e.hash;
    }
}

// What --ensure makes of a user's entries before any hash is checked.
enum class judged {
    set,    // the very hash wanted (--hashed)
    change, // none, two, or one this run would not write (another method or cost)
    check,  // one of this run's method and cost: only the password can tell
};

judged judge(const edit& e, std::string_view field, const ensure_rule& r)
{
    if (e.found != 1)
        return judged::change; // none, or a second a server would not use
    if (r.hashed)
        return field == e.wanted ? judged::set : judged::change;
    const pwfile::method* m = r.method;
    if (!m)
        return judged::change;
    // Never the cost or the kind of an entry someone else chose: a hash
    // this run would not make is replaced unchecked.
    pwfile::kind k = pwfile::kind_of(field);
    unsigned long cost = r.cost ? r.cost : m->usual;
    if (k.malformed || k.m != m || k.cost != cost || !field.starts_with(m->setting))
        return judged::change;
    return judged::check;
}

} // namespace

failure entries_of(const std::string& path, int fd, std::vector<edit>& edits,
                   std::vector<std::string>& first, off_t size)
{
    first.assign(edits.size(), {});
    for (edit& e : edits)
        e.found = 0;
    {
        pwfile::tin in(fd);
        in.data_only();
        if (size >= 0)
            in.limit(size);
        count_entries(in, edits, first);
        if (in.error())
            return in.holed() ? sparse(path) : unreadable(path, in.error());
    }
    if (int err = platform::rewind(fd))
        return unreadable(path, err);
    return {};
}

std::vector<std::size_t> unchecked(const std::vector<edit>& edits,
                                   const std::vector<std::string>& first, const ensure_rule& r,
                                   const std::vector<checked>& done)
{
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < edits.size(); ++i)
        if (judge(edits[i], first[i], r) == judged::check &&
            !(done[i].done && done[i].field == first[i]))
            v.push_back(i);
    return v;
}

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

void decide(std::vector<edit>& edits, const std::vector<std::string>& first, const ensure_rule& r,
            const std::vector<checked>& done)
{
    for (std::size_t i = 0; i < edits.size(); ++i) {
        judged j = judge(edits[i], first[i], r);
        bool holds = j == judged::set || (j == judged::check && done[i].match);
        // The others' outcomes are judged once the rewrite has counted them.
        edits[i].did = holds ? outcome::already : outcome::added;
    }
}

} // namespace transaction
