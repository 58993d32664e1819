#include "pwfile/methods.h"

#include "platform/clock.h"
#include "platform/random.h"
#include "pwfile/digests.h"
#include "pwfile/entry.h"
#include "pwfile/kinds.h"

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

// bcrypt as $2y$: libcrypt makes it, and more readers of these files take
// it than $2b$.
constexpr method methods[] = {
    {"des", "", 0, 0, 0, "descrypt crypt"},
    {"md5", "$1$", 0, 0, 0, "md5crypt md5-crypt"},
    // Made here, not by libcrypt: for servers that check it themselves.
    {"apr1", "$apr1$", 0, 0, 0, ""},
    {"sha256", "$5$", 1000, 999999999, 5000, "sha-256 sha256crypt sha256-crypt"},
    {"sha512", "$6$", 1000, 999999999, 5000, "sha-512 sha512crypt sha512-crypt"},
    {"bcrypt", "$2y$", 4, 31, 5, "blowfish bcrypt-y 2y"},
    {"yescrypt", "$y$", 1, 11, 5, ""},
};

bool named(const method& m, std::string_view name)
{
    auto same = [&](std::string_view a) {
        return a.size() == name.size() && ::strncasecmp(a.data(), name.data(), a.size()) == 0;
    };
    if (same(m.name))
        return true;
    for (std::string_view rest = m.aliases; !rest.empty();) {
        std::size_t sp = rest.find(' ');
        if (same(rest.substr(0, sp)))
            return true;
        rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
    }
    return false;
}

// The setting libcrypt makes for m, drawing the salt from the system's
// random source itself; null if it does not offer m (or that cost).
bool is_apr1(const method& m)
{
    return std::strcmp(m.prefix, "$apr1$") == 0;
}

const char* gensalt(const method& m, unsigned long cost, char* out, int size,
                    std::span<const unsigned char> entropy)
{
    if (is_apr1(m)) {
        // Eight characters of the salt alphabet from the random source.
        unsigned char r[8];
        if (size < 15)
            return nullptr;
        if (entropy.size() >= sizeof r)
            std::memcpy(r, entropy.data(), sizeof r);
        else if (platform::random_bytes(r, sizeof r) != 0)
            return nullptr;
        std::memcpy(out, "$apr1$", 6);
        for (int i = 0; i < 8; ++i)
            out[6 + i] = static_cast<char>(itoa64[r[i] & 0x3f]);
        out[14] = '\0';
        explicit_bzero(r, sizeof r);
        return out;
    }
    if (!entropy.empty())
        return crypt_gensalt_rn(m.prefix, cost, reinterpret_cast<const char*>(entropy.data()),
                                static_cast<int>(entropy.size()), out, size);
#if defined(CRYPT_GENSALT_IMPLEMENTS_AUTO_ENTROPY)
    return crypt_gensalt_rn(m.prefix, cost, nullptr, 0, out, size);
#else
#error "this libcrypt cannot draw its own salt"
#endif
}

// A result of crypt that is a hash, not a failure token ("*0", "*1").
bool proper(const char* h)
{
    return h && h[0] != '*' && h[0] != '\0';
}

} // namespace

std::size_t salt_bytes(const method& m)
{
    // What libcrypt draws for each when left to draw itself.
    switch (m.prefix[0] == '\0' ? 'd' : m.prefix[1]) {
    case 'd':
        return 2;
    case '1':
        return 9;
    case 'a':
        return 8;
    case '5':
    case '6':
        return 15;
    default:
        return 16; // bcrypt, yescrypt
    }
}

std::size_t bytes_that_count(const method& m)
{
    if (m.prefix[0] == '\0')
        return 8; // the traditional DES scheme
    if (std::string_view(m.prefix) == "$2y$")
        return 72; // bcrypt
    return 0;
}

const method* find_method(std::string_view name)
{
    for (const method& m : methods)
        if (named(m, name))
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
    for (const method& m : methods)
        s.append(s.empty() ? "" : ", ").append(m.name);
    return s;
}

std::vector<const method*> offered_methods()
{
    std::vector<const method*> v;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    for (auto at = std::rbegin(methods); at != std::rend(methods); ++at)
        if (gensalt(*at, 0, setting, sizeof setting, {}))
            v.push_back(&*at);
    return v;
}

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

hashspace::hashspace(void* at) : cd_(::new (at) crypt_data) {}

std::size_t hashspace::bytes()
{
    return sizeof(crypt_data);
}

hashres hash_password(const method& m, unsigned long cost, const std::string& pw, std::string& hash,
                      hashspace& space, std::span<const unsigned char> entropy)
{
    hash.clear();
    if (cost != 0 && (cost < m.low || cost > m.high))
        return hashres::bad_cost;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char* s = gensalt(m, cost, setting, sizeof setting, entropy);
    if (!s)
        return cost == 0 ? hashres::unsupported : hashres::bad_cost;
    crypt_data& cd = space.get();
    std::string made;
    if (is_apr1(m))
        made = md5crypt(pw, "$apr1$", setting + 6);
    const char* h = is_apr1(m) ? made.c_str() : crypt_rn(pw.c_str(), setting, &cd, sizeof cd);
    hashres r = hashres::failed;
    // A proper hash is its setting and more, made only of characters that
    // may stand in an entry; the traditional one has thirteen.
    std::size_t n = std::strlen(s);
    if (proper(h) && std::strncmp(h, s, n) == 0 && std::strlen(h) > n + 10 &&
        std::strpbrk(h, ":\r\n\x04") == nullptr && (m.prefix[0] || std::strlen(h) == 13)) {
        hash = h;
        r = hashres::ok;
    }
    return r;
}

namespace {

// Whether a and b are the same, in time that depends on their length only.
bool same(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char d = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// The kinds a web server checks itself.
verdict verify_own(const std::string& pw, std::string_view stored, family f)
{
    bool match = false;
    std::string made;
    switch (f) {
    case family::apr1: {
        std::string_view salt = stored.substr(6);
        made = md5crypt(pw, "$apr1$", salt);
        match = same(made, stored);
        break;
    }
    case family::sha1:
        made = base64(sha1(pw));
        match = same(made, stored.substr(5));
        break;
    case family::ssha: {
        // The digest, then the salt, as one base64 text.
        if (unbase64(stored.substr(6), made) && made.size() > 20)
            match = same(sha1(pw, std::string_view(made).substr(20)),
                         std::string_view(made).substr(0, 20));
        break;
    }
    case family::plain:
        match = same(pw, stored.substr(7));
        break;
    default:
        break;
    }
    if (!made.empty())
        explicit_bzero(made.data(), made.size());
    return match ? verdict::match : verdict::mismatch;
}

} // namespace

verdict verify_password(const std::string& pw, std::string_view stored)
{
    kind k = kind_of(stored);
    switch (k.f) {
    case family::empty:
    case family::locked:
        // A locked or empty field matches nothing; it is no unknown kind.
        return verdict::mismatch;
    case family::unknown:
        return verdict::uncheckable;
    case family::crypt:
        break;
    default:
        return verify_own(pw, stored, k.f);
    }
    std::string setting(stored);
    // The traditional scheme reads eight characters at most; handing it only
    // those keeps long passwords clear of the library's limit.
    std::string key = pw;
    if (setting.size() == 13 && setting[0] != '$' && setting[0] != '_' && key.size() > 8) {
        explicit_bzero(key.data() + 8, key.size() - 8);
        key.resize(8);
    }
    hashspace space;
    const char* h = crypt_rn(key.c_str(), setting.c_str(), &space.get(), sizeof(crypt_data));
    bool match = proper(h) && same(h, setting);
    if (!key.empty())
        explicit_bzero(key.data(), key.size());
    return match ? verdict::match : verdict::mismatch;
}

} // namespace pwfile
