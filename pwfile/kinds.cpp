#include "pwfile/kinds.h"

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
    unsigned long v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// The cost that makes yescrypt's parameters p (the text between "$y$" and
// the next "$"), as libcrypt makes them for each; 0 if none does.
unsigned long yescrypt_cost(std::string_view p)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    for (unsigned long cost = 1; cost <= 11; ++cost) {
        if (!crypt_gensalt_rn("$y$", cost, nullptr, 0, setting, sizeof setting))
            return 0;
        std::string_view made(setting + 3);
        if (made.substr(0, made.find('$')) == p)
            return cost;
    }
    return 0;
}

// crypt(3) kinds no -m makes, by their prefixes: named for listing.
struct other {
    const char* prefix;
    const char* name;
};
constexpr other others[] = {
    {"$7$", "scrypt"}, {"$gy$", "gost-yescrypt"}, {"$sha1$", "sha1crypt"}, {"$md5", "sunmd5"},
    {"$3$", "nt"},     {"_", "bsdicrypt"},
};

} // namespace

kind kind_of(std::string_view f)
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
    k.malformed = true;
    return k;
}

} // namespace pwfile
