// Listing a file's entries with what is weak in each (-l), which only reads
// the file.
#include "pwfile/kinds.h"
#include "pwfile/lines.h"
#include "pwfile/methods.h"
#include "pwfile/names.h"
#include "tool/forms.h"
#include "transaction/messages.h"
#include "transaction/update.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tool {

namespace {

// Why a kind that libcrypt keeps only to check old entries is weak in
// itself; null for the others.
const char* weakness(std::string_view name)
{
    if (name == "des")
        return "only 8 bytes count, 7 bits of each; a fast hash: easy to guess offline";
    if (name == "bsdicrypt")
        return "DES-based, 7 bits of each byte counting: easy to guess offline";
    if (name == "nt")
        return "unsalted MD4: easy to guess offline";
    if (name == "sunmd5")
        return "an old MD5-based kind: libcrypt keeps it only to check old entries";
    if (name == "sha1crypt")
        return "an old SHA-1-based kind: libcrypt keeps it only to check old entries";
    return nullptr;
}

// What an administrator should know of an entry, in plain words.
std::string notes(const pwfile::kind& k, bool again, bool more_fields)
{
    std::vector<std::string> n;
    if (const char* weak = weakness(k.name))
        n.emplace_back(weak);
    else if (k.name == "plain")
        n.emplace_back("stored in the clear");
    else if (k.fast)
        n.emplace_back("a fast hash: easy to guess offline");
    if (k.m && k.cost && k.m->usual && k.cost < k.m->usual)
        n.emplace_back("a cost below " + std::string(k.m->name) + "'s default of " +
                       std::to_string(k.m->usual));
    if (k.f == pwfile::family::locked || k.f == pwfile::family::empty)
        n.emplace_back("no password can log in");
    if (k.malformed)
        n.emplace_back("malformed: no password matches it");
    if (k.f == pwfile::family::unknown)
        n.emplace_back("a kind this system cannot check");
    if (again)
        n.emplace_back("a second entry of this user: servers use the first");
    if (more_fields)
        n.emplace_back("more than two fields (some servers refuse it)");
    std::string all;
    for (const std::string& s : n)
        all += (all.empty() ? "" : "; ") + s;
    return all;
}

} // namespace

int list(const call& c)
{
    platform::pwpath pf;
    failure f = open_pwfile(c.path, false, pf);
    if (!f)
        f = settle(c.path, pf);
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
                          in.holed() ? sparse(c.path) : unreadable(c.path, in.error()));
        }
        pwfile::entryview e;
        if (pwfile::entry_view(line, cut, e)) {
            // What the file holds is shown escaped: it is not the caller's.
            if (!e.key_whole || e.key.size() > pwfile::longest_name || !e.hash_whole ||
                e.hash.size() > pwfile::longest_hash) {
                bool whole = e.key_whole && e.key.size() <= pwfile::longest_name;
                std::string key = whole ? shown(e.key) : shown(e.key.substr(0, 32)) + "...";
                out.add({key, "\tunknown\t\tline ", std::to_string(number),
                         ": too long to be an entry\n"});
            } else {
                pwfile::kind k = pwfile::kind_of(e.hash);
                bool again = !seen.emplace(e.key).second;
                std::string cost = k.cost ? std::to_string(k.cost) : "";
                std::string note = notes(k, again, e.more_fields);
                out.add({shown(e.key), "\t", k.name, "\t", cost, "\t", note, "\n"});
            }
        }
        if (end != pwfile::lineend::ended)
            break;
    }
    out.flush();
    return out.written() ? 0 : report(voice::options, output_lost());
}

} // namespace tool
