#include "pwfile/kinds.h"

#include "pwfile/digests.h"
#include "pwfile/entry.h"

#include <algorithm>
#include <charconv>
#include <crypt.h>
#include <cstdio>
#include <cstring>

namespace pwfile {

namespace {

// Whether f begins with m's prefix, '?' standing for any one byte, and is
// no shorter than m's hashes are.
bool looks(std::string_view f, const method& m)
{
    std::string_view p = m.prefix;
    if (p.empty() || f.size() < std::max(p.size(), m.shortest))
        return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] != '?' && p[i] != f[i])
            return false;
    return true;
}

bool starts(std::string_view s, std::string_view p)
{
    return s.substr(0, p.size()) == p;
}

bool all_salt_chars(std::string_view s)
{
    for (char c : s)
        if (!std::strchr(reinterpret_cast<const char*>(itoa64), c) || c == '\0')
            return false;
    return true;
}

unsigned long number(std::string_view s)
{
    unsigned long v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// yescrypt's parameters for cost (the text between its prefix and the next
// "$"), as libcrypt makes them; empty if it makes none.
std::string yescrypt_params(const char* prefix, unsigned long cost)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting))
        return "";
    std::string_view made(setting + std::strlen(prefix));
    return std::string(made.substr(0, made.find('$')));
}

// The cost that makes yescrypt's parameters p (under prefix "$y$" or
// "$gy$"), as libcrypt makes them for each of yescrypt's costs; 0 if none
// does.
unsigned long yescrypt_cost(std::string_view p, const char* prefix)
{
    const method& y = method_of(kindname::yescrypt);
    for (unsigned long cost = y.low; cost <= y.high; ++cost) {
        std::string made = yescrypt_params(prefix, cost);
        if (made.empty())
            return 0;
        if (made == p)
            return cost;
    }
    return 0;
}

// The cost a hash f of m's kind is made at, as its kind writes it.
unsigned long cost_of(std::string_view f, const method& m)
{
    std::string_view rest = f.substr(std::strlen(m.prefix));
    switch (m.costs) {
    case costform::rounds:
        return starts(rest, "rounds=") ? number(rest.substr(7)) : m.usual;
    case costform::digits:
        return number(rest.substr(0, 2));
    case costform::params:
        return yescrypt_cost(rest.substr(0, rest.find('$')), m.prefix);
    case costform::none:
        break;
    }
    return 0;
}

constexpr std::string_view crypt64 =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool of(std::string_view s, std::string_view alphabet)
{
    return s.find_first_not_of(alphabet) == std::string_view::npos;
}

// A number as libcrypt writes one: decimal digits, no leading zero.
bool plain_number(std::string_view s)
{
    return !s.empty() && s.size() <= 10 && of(s, "0123456789") && s[0] != '0';
}

std::string out_of_range(unsigned long cost, const method& m)
{
    return "its cost " + std::to_string(cost) + " is out of range for " + m.name + " (" +
           std::to_string(m.low) + " to " + std::to_string(m.high) + ")";
}

// Why h, the hash part that follows a setting, is none of a kind's, which
// has n characters of the crypt alphabet; empty if it is.
std::string hash_part(std::string_view h, std::size_t n)
{
    if (h.size() != n)
        return "its hash part has " + std::to_string(h.size()) + " characters, not " +
               std::to_string(n);
    if (!of(h, crypt64))
        return "its hash part holds a character outside ./0-9A-Za-z";
    return "";
}

// Why salt is none of m's kind, which takes at most m.salt_chars characters
// of the crypt alphabet (longer ones are cut, and the hash made is another).
std::string salt_part(std::string_view salt, const method& m)
{
    if (salt.size() > m.salt_chars)
        return "its salt has " + std::to_string(salt.size()) + " characters; " + m.name +
               " takes at most " + std::to_string(m.salt_chars);
    if (!of(salt, crypt64))
        return "its salt holds a character outside ./0-9A-Za-z";
    return "";
}

// The next part of a setting, up to its "$" (which goes); false if there
// is no "$" left, so no hash part.
bool part(std::string_view& rest, std::string_view& p)
{
    std::size_t at = rest.find('$');
    if (at == std::string_view::npos)
        return false;
    p = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return true;
}

constexpr const char* no_hash_part = "it has no hash part";

// The shapes of the kinds whose parts are looked at one by one: why f, a
// hash of kind k, matches no password; empty if none is seen. rest is what
// follows the kind's prefix.

std::string digest_shape(std::string_view rest, const method& m)
{
    std::string bytes;
    bool whole = unbase64(rest, bytes) && base64(bytes) == rest;
    if (m.id == kindname::sha1 && !(whole && bytes.size() == 20))
        return "{SHA} is 28 characters of base64: the 20 bytes of a SHA-1";
    if (m.id == kindname::ssha && !(whole && bytes.size() > 20))
        return "{SSHA} is base64 of the 20 bytes of a SHA-1, then a salt";
    return "";
}

std::string md5_shape(std::string_view rest, const method& m)
{
    std::string_view p;
    if (!part(rest, p))
        return no_hash_part;
    // $apr1$'s salt may be any bytes (the servers read them as they are);
    // libcrypt takes md5's only of its alphabet.
    std::string why = m.f != family::apr1 || p.size() > m.salt_chars ? salt_part(p, m) : "";
    return why.empty() ? hash_part(rest, m.hash_chars) : why;
}

std::string sha_shape(std::string_view rest, const kind& k)
{
    const method& m = *k.m;
    std::string_view p;
    if (rest.substr(0, 7) == "rounds=") {
        rest.remove_prefix(7);
        if (!part(rest, p) || !plain_number(p))
            return "its cost is no number as libcrypt writes one";
        if (k.cost < m.low || k.cost > m.high)
            return out_of_range(k.cost, m);
    }
    if (!part(rest, p))
        return no_hash_part;
    std::string why = salt_part(p, m);
    return why.empty() ? hash_part(rest, m.hash_chars) : why;
}

std::string bcrypt_shape(std::string_view rest, const kind& k)
{
    const method& m = *k.m;
    std::string_view digits = rest.substr(0, 2);
    if (!of(digits, "0123456789") || rest[2] != '$')
        return "its cost is not two digits";
    if (k.cost < m.low || k.cost > m.high)
        return out_of_range(k.cost, m);
    rest.remove_prefix(3);
    if (rest.size() != m.salt_chars + m.hash_chars)
        return "its salt and hash part have " + std::to_string(rest.size()) + " characters, not " +
               std::to_string(m.salt_chars) + " and " + std::to_string(m.hash_chars);
    if (!of(rest, crypt64))
        return "its salt or hash part holds a character outside ./0-9A-Za-z";
    if (std::string_view(".Oeu").find(rest[m.salt_chars - 1]) == std::string_view::npos)
        return "its salt's last character is none that bcrypt makes";
    return "";
}

std::string yescrypt_shape(std::string_view rest, const method& m)
{
    std::string_view p;
    std::string_view salt;
    if (!part(rest, p) || !part(rest, salt))
        return no_hash_part;
    if (p.empty() || !of(p, crypt64))
        return "its parameters are none that libcrypt writes";
    if (salt.empty() || !of(salt, crypt64))
        return "its salt holds a character outside ./0-9A-Za-z";
    return hash_part(rest, m.hash_chars);
}

// Why f, a hash of kind k, matches no password: a part of it that is none
// its kind makes; empty if none is seen (a crypt kind of no shape of its
// own is looked at only for its hash part's length, where that is known).
std::string shape(std::string_view f, const kind& k)
{
    const method& m = *k.m;
    std::string_view rest = f.substr(std::strlen(m.prefix));
    switch (m.id) {
    case kindname::sha1:
    case kindname::ssha:
        return digest_shape(rest, m);
    case kindname::apr1:
    case kindname::md5:
        return md5_shape(rest, m);
    case kindname::sha256:
    case kindname::sha512:
        return sha_shape(rest, k);
    case kindname::bcrypt:
        return bcrypt_shape(rest, k);
    case kindname::yescrypt:
    case kindname::gost_yescrypt:
        return yescrypt_shape(rest, m);
    case kindname::bad_des:
        return "a traditional hash is 13 characters of ./0-9A-Za-z";
    case kindname::bsdicrypt:
        return f.size() == 20 && of(f.substr(1), crypt64)
                   ? ""
                   : "a BSDi hash is _ and 19 characters of ./0-9A-Za-z";
    case kindname::nt:
        return f.size() == 36 && f.substr(0, 4) == "$3$$" && of(f.substr(4), "0123456789abcdef")
                   ? ""
                   : "an NT hash is $3$$ and 32 lowercase hexadecimal digits";
    default:
        break;
    }
    // The other kinds: the hash part after the last "$".
    if (m.f == family::crypt && m.prefix[0] && m.hash_chars)
        return hash_part(f.substr(f.rfind('$') + 1), m.hash_chars);
    return "";
}

// The kind f is of, by its prefix (and its cost), before its parts are
// looked at.
kind named_kind(std::string_view f)
{
    kind k;
    auto as = [&](kindname id) {
        k.m = &method_of(id);
        return k;
    };
    if (f.empty())
        return as(kindname::empty);
    if (f.size() > longest_hash)
        return as(kindname::unknown);
    if (f[0] == '*' || f[0] == '!')
        return as(kindname::locked);
    // The kinds checked here, which libcrypt does not know.
    for (const method& m : all_methods())
        if (m.f != family::crypt && looks(f, m))
            return as(m.id);
    std::string setting(f);
    int checked = crypt_checksalt(setting.c_str());
    if (checked == CRYPT_SALT_INVALID || checked == CRYPT_SALT_METHOD_DISABLED)
        return as(kindname::unknown);
    if (f.size() == hash_size && all_salt_chars(f))
        return as(kindname::des);
    for (const method& m : all_methods())
        if (m.f == family::crypt && looks(f, m)) {
            k.m = &m;
            k.cost = cost_of(f, m);
            return k;
        }
    if (f[0] == '$')
        return as(kindname::other_crypt);
    // A traditional salt and no hash of the right length: libcrypt makes
    // something of it, which never equals it.
    return as(kindname::bad_des);
}

// A crypt hash as libcrypt writes it, but at the least cost its kind takes
// (the same parts otherwise), so that taking it costs nothing; one of a
// kind without a cost of its own, or whose cost is not written as its
// methods write it, as it is.
std::string cheapest(std::string_view f, const kind& k)
{
    const method& m = *k.m;
    std::string s(f);
    std::size_t from = std::strlen(m.prefix);
    switch (m.id) {
    case kindname::bcrypt: {
        char least[8];
        (void)std::snprintf(least, sizeof least, "%02lu", m.low);
        return s.replace(from, 2, least);
    }
    case kindname::sha256:
    case kindname::sha512: {
        std::string least = std::to_string(m.low);
        if (s.compare(from, 7, "rounds=") == 0)
            return s.replace(from + 7, s.find('$', from + 7) - from - 7, least);
        return s.insert(from, "rounds=" + least + "$");
    }
    case kindname::yescrypt:
    case kindname::gost_yescrypt: {
        std::size_t to = s.find('$', from);
        const method& y = method_of(kindname::yescrypt);
        if (to != std::string::npos && yescrypt_cost(s.substr(from, to - from), m.prefix) != 0)
            return s.replace(from, to - from, yescrypt_params(m.prefix, y.low));
        return s;
    }
    case kindname::bsdicrypt:
        return s.replace(1, 4, "/..."); // a count of 1
    default:
        return s;
    }
}

} // namespace

kind kind_of(std::string_view f)
{
    kind k = named_kind(f);
    k.why = shape(f, k);
    k.malformed = !k.why.empty();
    return k;
}

bool libcrypt_takes(std::string_view f, const kind& k, std::string& why)
{
    if (k.m->f != family::crypt)
        return true;
    std::string setting = cheapest(f, k);
    crypt_data cd{};
    const char* h = crypt_rn("", setting.c_str(), &cd, sizeof cd);
    // What libcrypt makes of a setting it takes is that very setting and a
    // hash part: of the kind's length, or otherwise all that follows the
    // last "$".
    bool took = proper(h) && std::strlen(h) == setting.size();
    if (took) {
        std::string_view made(h);
        std::size_t n = k.m->hash_chars ? k.m->hash_chars : made.size() - made.rfind('$') - 1;
        n = std::min(n, made.size());
        took =
            made.substr(0, made.size() - n) == std::string_view(setting).substr(0, made.size() - n);
    }
    explicit_bzero(&cd, sizeof cd);
    if (!took)
        why = "libcrypt does not take its setting as it stands";
    return took;
}

} // namespace pwfile
