// Listing a file's entries with what is weak in each (-l), which only reads
// the file.
#include "pwfile/kinds.h"
#include "pwfile/lines.h"
#include "pwfile/methods.h"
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
    if (k.f == pwfile::family::locked || k.f == pwfile::family::empty || k.malformed)
        n.emplace_back("no password can log in");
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
    std::unordered_set<std::string> seen;
    sayings out;
    std::string line;
    for (;;) {
        pwfile::lineend end = pwfile::getline(line, in);
        if (in.error()) {
            out.flush(); // what was listed comes before why the rest is not
            return report(voice::options, unreadable(c.path, in.error()));
        }
        std::string_view key;
        std::string_view rest;
        if (pwfile::entry_key(line, key, rest)) {
            std::size_t colon = rest.find(':');
            std::string_view field = rest.substr(0, colon);
            pwfile::kind k = pwfile::kind_of(field);
            bool again = !seen.emplace(key).second;
            std::string cost = k.cost ? std::to_string(k.cost) : "";
            std::string note = notes(k, again, colon != std::string_view::npos);
            out.add({key, "\t", k.name, "\t", cost, "\t", note, "\n"});
        }
        if (end != pwfile::lineend::ended)
            break;
    }
    out.flush();
    return out.written() ? 0 : report(voice::options, output_lost());
}

} // namespace tool
