#include "pwfile/kinds.h"

#include "pwfile/digests.h"
#include "pwfile/entry.h"
#include "pwfile/methods.h"

#include <charconv>
#include <crypt.h>
#include <cstring>

namespace pwfile {

namespace {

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
    // Reading stops at the first character that is no digit, so "10000$salt" gives 10000; with no
    // digits, or on overflow, v stays 0.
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
// "$gy$"), as libcrypt makes them for each; 0 if none does.
unsigned long yescrypt_cost(std::string_view p, const char* prefix = "$y$")
{
    for (unsigned long cost = 1; cost <= 11; ++cost) {
        std::string made = yescrypt_params(prefix, cost);
        if (made.empty())
            return 0;
        if (made == p)
            return cost;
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

// Why salt is none of a kind that takes at most `most` characters of the
// crypt alphabet (longer ones are cut, and the hash made is another).
std::string salt_part(std::string_view salt, std::size_t most, std::string_view name)
{
    if (salt.size() > most)
        return "its salt has " + std::to_string(salt.size()) + " characters; " + std::string(name) +
               " takes at most " + std::to_string(most);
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

// Why f, a hash of kind k, matches no password: a part of it that is none
// its kind makes; empty if none is seen (a crypt kind no -m makes is looked
// at only for its hash part's length, where that is known).
std::string shape(std::string_view f, const kind& k)
{
    std::string_view name = k.name;
    std::string_view rest;
    std::string_view p;
    if (k.f == family::sha1 || k.f == family::ssha) {
        std::string bytes;
        std::string_view text = f.substr(k.f == family::sha1 ? 5 : 6);
        bool whole = unbase64(text, bytes) && base64(bytes) == text;
        if (k.f == family::sha1 && !(whole && bytes.size() == 20))
            return "{SHA} is 28 characters of base64: the 20 bytes of a SHA-1";
        if (k.f == family::ssha && !(whole && bytes.size() > 20))
            return "{SSHA} is base64 of the 20 bytes of a SHA-1, then a salt";
        return "";
    }
    if (k.f == family::apr1 || name == "md5") {
        rest = f.substr(k.f == family::apr1 ? 6 : 3);
        if (!part(rest, p))
            return no_hash_part;
        // $apr1$'s salt may be any bytes (the servers read them as they
        // are); libcrypt takes md5's only of its alphabet.
        std::string why = k.f != family::apr1 || p.size() > 8 ? salt_part(p, 8, name) : "";
        return why.empty() ? hash_part(rest, 22) : why;
    }
    if (k.f != family::crypt)
        return "";
    if (name == "unknown")
        return "a traditional hash is 13 characters of ./0-9A-Za-z";
    if (name == "bsdicrypt")
        return f.size() == 20 && of(f.substr(1), crypt64)
                   ? ""
                   : "a BSDi hash is _ and 19 characters of ./0-9A-Za-z";
    if (name == "sha256" || name == "sha512") {
        rest = f.substr(3);
        if (rest.substr(0, 7) == "rounds=") {
            rest.remove_prefix(7);
            if (!part(rest, p) || !plain_number(p))
                return "its cost is no number as libcrypt writes one";
            if (k.cost < k.m->low || k.cost > k.m->high)
                return out_of_range(k.cost, *k.m);
        }
        if (!part(rest, p))
            return no_hash_part;
        std::string why = salt_part(p, 16, name);
        return why.empty() ? hash_part(rest, name == "sha256" ? 43 : 86) : why;
    }
    if (name == "bcrypt") {
        std::string_view digits = f.substr(4, 2);
        if (!of(digits, "0123456789") || f[6] != '$')
            return "its cost is not two digits";
        if (k.cost < k.m->low || k.cost > k.m->high)
            return out_of_range(k.cost, *k.m);
        rest = f.substr(7);
        if (rest.size() != 53)
            return "its salt and hash part have " + std::to_string(rest.size()) +
                   " characters, not 22 and 31";
        if (!of(rest, crypt64))
            return "its salt or hash part holds a character outside ./0-9A-Za-z";
        if (std::string_view(".Oeu").find(rest[21]) == std::string_view::npos)
            return "its salt's last character is none that bcrypt makes";
        return "";
    }
    if (name == "yescrypt" || name == "gost-yescrypt") {
        rest = f.substr(name == "yescrypt" ? 3 : 4);
        std::string_view salt;
        if (!part(rest, p) || !part(rest, salt))
            return no_hash_part;
        if (p.empty() || !of(p, crypt64))
            return "its parameters are none that libcrypt writes";
        if (salt.empty() || !of(salt, crypt64))
            return "its salt holds a character outside ./0-9A-Za-z";
        return hash_part(rest, 43);
    }
    if (name == "nt")
        return f.size() == 36 && f.substr(0, 4) == "$3$$" && of(f.substr(4), "0123456789abcdef")
                   ? ""
                   : "an NT hash is $3$$ and 32 lowercase hexadecimal digits";
    // The other kinds: the hash part after the last "$".
    struct known {
        std::string_view name;
        std::size_t hash;
    };
    for (known o : {known{"scrypt", 43}, known{"sha1crypt", 28}, known{"sunmd5", 22}})
        if (name == o.name)
            return hash_part(f.substr(f.rfind('$') + 1), o.hash);
    return "";
}

// crypt(3) kinds no -m makes, by their prefixes: named for listing.
struct other {
    const char* prefix;
    const char* name;
};
// "$md5" has no closing '$', so that "$md5," matches as well.
constexpr other others[] = {
    {"$7$", "scrypt"}, {"$gy$", "gost-yescrypt"}, {"$sha1$", "sha1crypt"}, {"$md5", "sunmd5"},
    {"$3$", "nt"},     {"_", "bsdicrypt"},
};

// The kind f is of, by its prefix (and its cost), before its parts are
// looked at.
kind named_kind(std::string_view f)
{
    kind k;
    auto as = [&](family fam, const char* name, bool fast = false) {
        k.f = fam;
        k.name = name;
        k.fast = fast;
        k.m = find_method(name);
        return k;
    };
    if (f.empty())
        return as(family::empty, "empty");
    if (f.size() > longest_hash)
        return as(family::unknown, "unknown");
    if (f[0] == '*' || f[0] == '!')
        return as(family::locked, "locked");
    if (starts(f, "$apr1$"))
        return as(family::apr1, "apr1", true);
    if (starts(f, "{SHA}"))
        return as(family::sha1, "sha1", true);
    if (starts(f, "{SSHA}"))
        return as(family::ssha, "ssha", true);
    if (starts(f, "{PLAIN}"))
        return as(family::plain, "plain", true);
    std::string setting(f);
    int checked = crypt_checksalt(setting.c_str());
    if (checked == CRYPT_SALT_INVALID || checked == CRYPT_SALT_METHOD_DISABLED)
        return as(family::unknown, "unknown");
    if (f.size() == 13 && all_salt_chars(f))
        return as(family::crypt, "des", true);
    if (starts(f, "$1$"))
        return as(family::crypt, "md5", true);
    if (starts(f, "$5$") || starts(f, "$6$")) {
        as(family::crypt, f[1] == '5' ? "sha256" : "sha512");
        std::string_view rest = f.substr(3);
        k.cost = starts(rest, "rounds=") ? number(rest.substr(7)) : 5000;
        return k;
    }
    if (f.size() > 7 && f[0] == '$' && f[1] == '2' && f[3] == '$') {
        as(family::crypt, "bcrypt");
        k.cost = number(f.substr(4, 2));
        return k;
    }
    if (starts(f, "$y$")) {
        as(family::crypt, "yescrypt");
        std::string_view rest = f.substr(3);
        k.cost = yescrypt_cost(rest.substr(0, rest.find('$')));
        return k;
    }
    for (const other& o : others)
        if (starts(f, o.prefix))
            return as(family::crypt, o.name);
    if (f[0] == '$')
        return as(family::crypt, "crypt");
    // A traditional salt and no hash of the right length: libcrypt makes
    // something of it, which never equals it.
    as(family::crypt, "unknown");
    return k;
}

// A crypt hash as libcrypt writes it, but at the least cost its kind takes
// (the same parts otherwise), so that taking it costs nothing; one of a
// kind without a cost of its own, or whose cost is not written as its
// methods write it, as it is.
std::string cheapest(std::string_view f, const kind& k)
{
    std::string s(f);
    if (k.name == "bcrypt")
        return s.replace(4, 2, "04");
    if (k.name == "sha256" || k.name == "sha512") {
        if (s.compare(3, 7, "rounds=") == 0)
            return s.replace(10, s.find('$', 10) - 10, "1000");
        return s.insert(3, "rounds=1000$");
    }
    if (k.name == "yescrypt" || k.name == "gost-yescrypt") {
        const char* prefix = k.name == "yescrypt" ? "$y$" : "$gy$";
        std::size_t from = std::strlen(prefix);
        std::size_t to = s.find('$', from);
        if (to != std::string::npos && yescrypt_cost(s.substr(from, to - from), prefix) != 0)
            return s.replace(from, to - from, yescrypt_params(prefix, 1));
        return s;
    }
    if (k.name == "bsdicrypt")
        return s.replace(1, 4, "/..."); // a count of 1
    return s;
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
    if (k.f != family::crypt)
        return true;
    std::string setting = cheapest(f, k);
    crypt_data cd{};
    const char* h = crypt_rn("", setting.c_str(), &cd, sizeof cd);
    // What libcrypt makes of a setting it takes is that very setting and a
    // hash part: of bcrypt's 31 characters, a traditional one's 11, and
    // otherwise all that follows the last "$".
    bool took = h && h[0] != '*' && std::strlen(h) == setting.size();
    if (took) {
        std::string_view made(h);
        std::size_t n = k.name == "bcrypt" ? 31
                        : k.name == "des" || k.name == "bsdicrypt"
                            ? 11
                            : made.size() - made.rfind('$') - 1;
        took =
            made.substr(0, made.size() - n) == std::string_view(setting).substr(0, made.size() - n);
    }
    explicit_bzero(&cd, sizeof cd);
    if (!took)
        why = "libcrypt does not take its setting as it stands";
    return took;
}

} // namespace pwfile
