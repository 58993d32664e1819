/*
 * Makes password hashes from a constant table of hash kinds and answers questions about that
 * table. hash_password checks the cost against the row, has gensalt write a setting (prefix, cost
 * and salt) into a local buffer, hashes under it with crypt_rn or, for rows marked made_here,
 * md5crypt, and gives the result out only once its form is checked. find_method, method_names and
 * offered_methods see only rows marked makes; method_of takes any row by index. The working state
 * is the caller's hashspace, so threads hashing at once each need their own.
 */
#include "pwfile/methods.h"

#include "platform/clock.h"
#include "platform/random.h"
#include "pwfile/digests.h"
#include "pwfile/entry.h"
#include "pwfile/format.h"

#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <strings.h>
#include <vector>

namespace pwfile {

namespace {

// In the order of kindname. The methods of -m come first, weakest first;
// the kinds of its own family before libcrypt's are looked for first.
constexpr method table[] = {
    {.id = kindname::des,
     .seven_bits = true,
     .fast = true,
     .makes = true,
     .name = "des",
     .salt_chars = 2,
     .hash_chars = 11,
     .counts = 8,
     .note = "only 8 bytes count, 7 bits of each; a fast hash: easy to guess offline",
     .salt_bytes = 2,
     .aliases = "descrypt crypt"},
    {.id = kindname::md5,
     .fast = true,
     .makes = true,
     .name = "md5",
     .prefix = "$1$",
     .salt_chars = 8,
     .hash_chars = 22,
     .setting = "$1$",
     .salt_bytes = 9,
     .aliases = "md5crypt md5-crypt"},
    // Made here, not by libcrypt: for servers that check it themselves.
    {.id = kindname::apr1,
     .f = family::apr1,
     .fast = true,
     .makes = true,
     .made_here = true,
     .name = "apr1",
     .prefix = "$apr1$",
     .salt_chars = 8,
     .hash_chars = 22,
     .setting = "$apr1$",
     .salt_bytes = 8},
    {.id = kindname::sha256,
     .costs = costform::rounds,
     .makes = true,
     .name = "sha256",
     .prefix = "$5$",
     .salt_chars = 16,
     .hash_chars = 43,
     .setting = "$5$",
     .salt_bytes = 15,
     .low = 1000,
     .high = 999999999,
     .usual = 5000,
     .aliases = "sha-256 sha256crypt sha256-crypt"},
    {.id = kindname::sha512,
     .costs = costform::rounds,
     .makes = true,
     .name = "sha512",
     .prefix = "$6$",
     .salt_chars = 16,
     .hash_chars = 86,
     .setting = "$6$",
     .salt_bytes = 15,
     .low = 1000,
     .high = 999999999,
     .usual = 5000,
     .aliases = "sha-512 sha512crypt sha512-crypt"},
    // Read under any of its minor versions; made as $2y$: libcrypt makes
    // it, and more readers of these files take it than $2b$.
    {.id = kindname::bcrypt,
     .costs = costform::digits,
     .makes = true,
     .name = "bcrypt",
     .prefix = "$2?$",
     .shortest = 8,
     .salt_chars = 22,
     .hash_chars = 31,
     .counts = 72,
     .setting = "$2y$",
     .salt_bytes = 16,
     .low = 4,
     .high = 31,
     .usual = 5,
     .aliases = "blowfish bcrypt-y 2y"},
    {.id = kindname::yescrypt,
     .costs = costform::params,
     .makes = true,
     .name = "yescrypt",
     .prefix = "$y$",
     .hash_chars = 43,
     .setting = "$y$",
     .salt_bytes = 16,
     .low = 1,
     .high = 11,
     .usual = 5},
    {.id = kindname::gost_yescrypt, .name = "gost-yescrypt", .prefix = "$gy$", .hash_chars = 43},
    {.id = kindname::scrypt, .name = "scrypt", .prefix = "$7$", .hash_chars = 43},
    {.id = kindname::sha1crypt,
     .name = "sha1crypt",
     .prefix = "$sha1$",
     .hash_chars = 28,
     .note = "an old SHA-1-based kind: libcrypt keeps it only to check old entries"},
    {.id = kindname::sunmd5,
     .name = "sunmd5",
     .prefix = "$md5",
     .hash_chars = 22,
     .note = "an old MD5-based kind: libcrypt keeps it only to check old entries"},
    {.id = kindname::nt,
     .name = "nt",
     .prefix = "$3$",
     .hash_chars = 32,
     .note = "unsalted MD4: easy to guess offline"},
    {.id = kindname::bsdicrypt,
     .seven_bits = true,
     .name = "bsdicrypt",
     .prefix = "_",
     .hash_chars = 11,
     .note = "DES-based, 7 bits of each byte counting: easy to guess offline"},
    {.id = kindname::other_crypt, .name = "crypt"},
    {.id = kindname::bad_des, .name = "unknown"},
    {.id = kindname::sha1, .f = family::sha1, .fast = true, .name = "sha1", .prefix = "{SHA}"},
    {.id = kindname::ssha, .f = family::ssha, .fast = true, .name = "ssha", .prefix = "{SSHA}"},
    {.id = kindname::plain,
     .f = family::plain,
     .fast = true,
     .settable = false,
     .name = "plain",
     .prefix = "{PLAIN}",
     .note = "stored in the clear"},
    {.id = kindname::locked,
     .f = family::locked,
     .settable = false,
     .name = "locked",
     .note = "no password can log in"},
    {.id = kindname::empty,
     .f = family::empty,
     .settable = false,
     .name = "empty",
     .note = "no password can log in"},
    {.id = kindname::unknown,
     .f = family::unknown,
     .settable = false,
     .name = "unknown",
     .note = "a kind this system cannot check"},
};

// method_of uses a kind's value as an index, so row i must have the id of value i: apr1 is 2 and
// has to be table[2]. A misplaced row stops the build.
constexpr bool in_order()
{
    for (std::size_t i = 0; i < std::size(table); ++i)
        if (static_cast<std::size_t>(table[i].id) != i)
            return false;
    // The loop cannot see a row left off the end: unknown, the last kind, is 20, so there must be
    // 21 rows.
    return std::size(table) == static_cast<std::size_t>(kindname::unknown) + 1;
}
static_assert(in_order(), "the table is in the order of kindname, a row each");

bool named(const method& m, std::string_view name)
{
    // Sizes are compared first, so that sha does not match sha256 and strncasecmp, given views
    // without an end byte, stays within both.
    auto same = [&](std::string_view a) {
        return a.size() == name.size() && ::strncasecmp(a.data(), name.data(), a.size()) == 0;
    };
    if (same(m.name))
        return true;
    // Cuts off one alias a turn: in "descrypt crypt" the space is at 8, so 9 characters go and
    // "crypt" is left. With no space the whole rest is tested and removed, which ends the loop.
    for (std::string_view rest = m.aliases; !rest.empty();) {
        std::size_t sp = rest.find(' ');
        if (same(rest.substr(0, sp)))
            return true;
        rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
    }
    return false;
}

// A setting made here: the prefix and eight characters of the salt
// alphabet from the random source (or entropy).
const char* own_setting(const method& m, char* out, int size,
                        std::span<const unsigned char> entropy)
{
    unsigned char r[8];
    std::size_t n = std::strlen(m.setting);
    if (static_cast<std::size_t>(size) < n + sizeof r + 1)
        return nullptr;
    // Entropy shorter than eight bytes is not used in part: the random source gives all eight
    // instead.
    if (entropy.size() >= sizeof r)
        std::memcpy(r, entropy.data(), sizeof r);
    else if (platform::random_bytes(r, sizeof r) != 0)
        return nullptr;
    std::memcpy(out, m.setting, n);
    // The low six bits pick one of 64 characters; as 256 is a multiple of 64, a random byte gives
    // each with equal chance. 0xc5 gives index 5.
    for (std::size_t i = 0; i < sizeof r; ++i)
        out[n + i] = static_cast<char>(itoa64[r[i] & 0x3f]);
    out[n + sizeof r] = '\0';
    explicit_bzero(r, sizeof r);
    return out;
}

// The setting of a hash of m: with entropy, its salt made from those bytes;
// without, drawn from the system's random source (by libcrypt itself for
// its methods). Null if the library does not offer m (or that cost).
const char* gensalt(const method& m, unsigned long cost, char* out, int size,
                    std::span<const unsigned char> entropy)
{
    if (m.made_here)
        return own_setting(m, out, size, entropy);
    if (!entropy.empty())
        return crypt_gensalt_rn(m.setting, cost, reinterpret_cast<const char*>(entropy.data()),
                                static_cast<int>(entropy.size()), out, size);
#if defined(CRYPT_GENSALT_IMPLEMENTS_AUTO_ENTROPY)
    return crypt_gensalt_rn(m.setting, cost, nullptr, 0, out, size);
#else
#error "this libcrypt cannot draw its own salt"
#endif
}

} // namespace

const method& method_of(kindname id)
{
    return table[static_cast<std::size_t>(id)];
}

std::span<const method> all_methods()
{
    return table;
}

bool proper(const char* h)
{
    return h && h[0] != '*' && h[0] != '\0';
}

const method* find_method(std::string_view name)
{
    // Rows without makes are passed over even when the name fits: "crypt" gives des, by its alias,
    // and not the other_crypt row of that name; "sha1" gives null.
    for (const method& m : table)
        if (m.makes && named(m, name))
            return &m;
    return nullptr;
}

const char* crypt_version()
{
#ifdef XCRYPT_VERSION_STR
    return XCRYPT_VERSION_STR;
#else
    return "unknown";
#endif
}

std::string method_names()
{
    std::string s;
    for (const method& m : table)
        if (m.makes)
            s.append(s.empty() ? "" : ", ").append(m.name);
    return s;
}

std::vector<const method*> offered_methods()
{
    std::vector<const method*> v;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Walked backwards because the -m rows go from weakest to strongest. A trial setting at cost 0
    // shows whether a method is offered; no password is hashed.
    for (auto at = std::rbegin(table); at != std::rend(table); ++at)
        if (at->makes && gensalt(*at, 0, setting, sizeof setting, {}))
            v.push_back(&*at);
    return v;
}

// Times the making of the setting and the hash together. The fault is dropped, so the figure means
// something only for a method and cost that hash_password accepts.
double hash_seconds(const method& m, unsigned long cost, hashspace& space)
{
    std::string hash;
    // Processor time: what each login costs the server, not how busy this
    // machine happens to be.
    double t0 = platform::thread_cpu_s();
    (void)hash_password(m, cost, "a password of some length", hash, space);
    return platform::thread_cpu_s() - t0;
}

// The pages are zero: the object needs no clearing before its first use.
hashspace::hashspace()
    : pages_(std::in_place, sizeof(crypt_data)), cd_(::new (pages_->get()) crypt_data)
{
}

// pages_ stays empty, so this object gives nothing back when it goes. The new has no parentheses,
// which would clear the whole struct again.
hashspace::hashspace(void* at) : cd_(::new (at) crypt_data) {}

std::size_t hashspace::bytes()
{
    return sizeof(crypt_data);
}

fault hash_password(const method& m, unsigned long cost, const std::string& pw, std::string& hash,
                    hashspace& space, std::span<const unsigned char> entropy)
{
    // Cleared first, so that hash is empty after any fault.
    hash.clear();
    // 0 asks for the default and skips the range. bcrypt takes 4 to 31, so 3 is refused; a row
    // whose low and high are both 0, such as des, refuses any other cost.
    if (cost != 0 && (cost < m.low || cost > m.high))
        return fault::cost_out_of_range;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char* s = gensalt(m, cost, setting, sizeof setting, entropy);
    // A cost within the row's range can still be refused by the library. With cost 0 there is no
    // cost to blame, so the method is reported.
    if (!s)
        return cost == 0 ? fault::method_unsupported : fault::cost_out_of_range;
    crypt_data& cd = space.get();
    std::string made;
    if (m.made_here)
        made = md5crypt(pw, m.setting, setting + std::strlen(m.setting));
    const char* h = m.made_here ? made.c_str() : crypt_rn(pw.c_str(), setting, &cd, sizeof cd);
    fault r = fault::hash_failed;
    // A proper hash is its setting and more, made only of characters that
    // may stand in a field; the traditional one has its length.
    std::size_t n = std::strlen(s);
    // proper comes first, as h may be null. A des setting has 2 characters and its hash 2 + 11 =
    // 13, which just passes 13 > 12, so its exact length is tested too.
    if (proper(h) && std::strncmp(h, s, n) == 0 && std::strlen(h) > n + 10 && fits_field(h) &&
        (m.id != kindname::des || std::strlen(h) == hash_size)) {
        // h points into made, which ends with this call, or into space, which the next hash
        // reuses: the caller needs a copy.
        hash = h;
        r = fault::none;
    }
    return r;
}

} // namespace pwfile
