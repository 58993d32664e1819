// Listing a file's entries with what is weak in each (-l), which only reads
// the file.
#include "pwfile/kinds.h"
#include "pwfile/lines.h"
#include "pwfile/names.h"
#include "tool/forms.h"
#include "transaction/held.h"
#include "transaction/messages.h"
#include "transaction/open.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tool {

using transaction::failure;
using transaction::output_lost;
using transaction::report;
using transaction::sayings;
using transaction::shown;
using transaction::sparse;
using transaction::unreadable;
using transaction::voice;

namespace {

// What an administrator should know of an entry, in plain words.
std::string notes(const pwfile::kind& k, bool again, bool more_fields)
{
    const pwfile::method& m = *k.m;
    std::vector<std::string> n;
    if (m.note)
        n.emplace_back(m.note);
    else if (m.fast)
        n.emplace_back("a fast hash: easy to guess offline");
    if (k.cost && m.usual && k.cost < m.usual)
        n.emplace_back("a cost below " + std::string(m.name) + "'s default of " +
                       std::to_string(m.usual));
    if (k.malformed)
        n.emplace_back("malformed: no password matches it");
    if (again)
        n.emplace_back("a second entry of this user: servers use the first");
    if (more_fields)
        n.emplace_back("more than two fields (some servers refuse it)");
    std::string all;
    for (const std::string& s : n)
        all += (all.empty() ? "" : "; ") + s;
    return all;
}

// The row of an entry e, on line number of the file: its key, its kind,
// its cost and notes; or, where it is too long to be an entry, that note
// with its key in part. What the file holds is shown escaped: it is not the
// caller's.
void add_row(sayings& out, const pwfile::entryview& e, unsigned long number,
             std::unordered_set<std::string>& seen)
{
    if (!e.key_whole || e.key.size() > pwfile::longest_name || !e.hash_whole ||
        e.hash.size() > pwfile::longest_hash) {
        bool whole = e.key_whole && e.key.size() <= pwfile::longest_name;
        std::string key = whole ? shown(e.key) : shown(e.key.substr(0, 32)) + "...";
        out.add({key, "\tunknown\t\tline ", std::to_string(number), ": too long to be an entry\n"});
        return;
    }
    pwfile::kind k = pwfile::kind_of(e.hash);
    bool again = !seen.emplace(e.key).second;
    std::string cost = k.cost ? std::to_string(k.cost) : "";
    std::string note = notes(k, again, e.more_fields);
    out.add({shown(e.key), "\t", k.m->name, "\t", cost, "\t", note, "\n"});
}

} // namespace

int list(const call& c)
{
    platform::pwpath pf;
    failure f = transaction::open_pwfile(c.path, false, pf);
    if (!f)
        f = transaction::settle(pf);
    if (f)
        return report(voice::options, f);
    pwfile::tin in(pf.fd.get());
    in.data_only();
    std::unordered_set<std::string> seen;
    sayings out;
    std::string line;
    // No more of a line than the longest name and hash field: a longer
    // name or hash field is no entry, and is listed as a note, its key shown
    // in part.
    const std::size_t most = pwfile::longest_name + 1 + pwfile::longest_hash + 1;
    for (unsigned long number = 1;; ++number) {
        bool cut = false;
        pwfile::lineend end = pwfile::getline_kept(line, in, most, cut);
        if (in.error()) {
            out.flush(); // what was listed comes before why the rest is not
            return report(voice::options,
                          in.holed() ? sparse(pf.path) : unreadable(pf.path, in.error()));
        }
        if (pwfile::entryview e; pwfile::entry_view(line, cut, e))
            add_row(out, e, number, seen);
        if (end != pwfile::lineend::ended)
            break;
    }
    out.flush();
    return out.written() ? 0 : report(voice::options, output_lost());
}

} // namespace tool
