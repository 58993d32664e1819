#include "pwfile/methods.h"

#include "platform/random.h"

#include <crypt.h>
#include <cstring>

namespace pwfile {

namespace {

constexpr method methods[] = {
    {"des", "", 0, 0},
    {"md5", "$1$", 0, 0},
    {"sha256", "$5$", 1000, 999999999},
    {"sha512", "$6$", 1000, 999999999},
    {"bcrypt", "$2b$", 4, 31},
    {"yescrypt", "$y$", 1, 11},
};

// A result of crypt that is a hash, not a failure token ("*0", "*1").
bool proper(const char* h)
{
    return h && h[0] != '*' && h[0] != '\0';
}

} // namespace

const method* find_method(std::string_view name)
{
    for (const method& m : methods)
        if (name == m.name)
            return &m;
    return nullptr;
}

std::string method_names()
{
    std::string s;
    for (const method& m : methods)
        s.append(s.empty() ? "" : ", ").append(m.name);
    return s;
}

hashspace::hashspace() : cd_(std::make_unique<crypt_data>()) {}

hashspace::~hashspace()
{
    explicit_bzero(cd_.get(), sizeof *cd_);
}

hashres hash_password(const method& m, unsigned long cost, const std::string& pw, std::string& hash,
                      hashspace& space)
{
    hash.clear();
    if (cost != 0 && (cost < m.low || cost > m.high))
        return hashres::bad_cost;
    unsigned char rnd[32];
    if (!platform::randombytes(rnd, sizeof rnd))
        return hashres::failed;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char* s = crypt_gensalt_rn(m.prefix, cost, reinterpret_cast<const char*>(rnd), sizeof rnd,
                                     setting, sizeof setting);
    explicit_bzero(rnd, sizeof rnd);
    if (!s)
        return cost == 0 ? hashres::unsupported : hashres::bad_cost;
    crypt_data& cd = space.get();
    const char* h = crypt_rn(pw.c_str(), setting, &cd, sizeof cd);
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

bool verify_password(const std::string& pw, std::string_view stored)
{
    std::string setting(stored);
    // The traditional scheme reads eight characters at most; handing it only
    // those keeps long passwords clear of the library's limit.
    std::string key = pw;
    if (setting.size() == 13 && setting[0] != '$' && setting[0] != '_' && key.size() > 8) {
        explicit_bzero(key.data() + 8, key.size() - 8);
        key.resize(8);
    }
    crypt_data cd{};
    const char* h = crypt_rn(key.c_str(), setting.c_str(), &cd, sizeof cd);
    bool same = false;
    if (proper(h) && std::strlen(h) == setting.size()) {
        unsigned char d = 0;
        for (std::size_t i = 0; i < setting.size(); ++i)
            d |= static_cast<unsigned char>(h[i] ^ setting[i]);
        same = d == 0;
    }
    explicit_bzero(&cd, sizeof cd);
    if (!key.empty())
        explicit_bzero(key.data(), key.size());
    return same;
}

} // namespace pwfile
