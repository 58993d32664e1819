#include "pwfile/verify.h"

#include "pwfile/digests.h"
#include "pwfile/kinds.h"
#include "pwfile/methods.h"

#include <crypt.h>
#include <cstring>
#include <string>

namespace pwfile {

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
verdict verify_own(const std::string& pw, std::string_view stored, const method& m)
{
    bool match = false;
    std::string made;
    std::string_view rest = stored.substr(std::strlen(m.prefix));
    switch (m.f) {
    case family::apr1:
        made = md5crypt(pw, m.prefix, rest);
        match = same(made, stored);
        break;
    case family::sha1:
        made = base64(sha1(pw));
        match = same(made, rest);
        break;
    case family::ssha: {
        // The digest, then the salt, as one base64 text.
        if (unbase64(rest, made) && made.size() > 20)
            match = same(sha1(pw, std::string_view(made).substr(20)),
                         std::string_view(made).substr(0, 20));
        break;
    }
    case family::plain:
        match = same(pw, rest);
        break;
    default:
        break;
    }
    if (!made.empty())
        explicit_bzero(made.data(), made.size());
    return match ? verdict::match : verdict::mismatch;
}

// Through libcrypt, with stored as the setting.
verdict verify_crypt(const std::string& pw, std::string_view stored, const method& m)
{
    std::string setting(stored);
    // The traditional scheme reads only the bytes that count; handing it
    // only those keeps long passwords clear of the library's limit.
    std::string key = pw;
    if (m.id == kindname::des && key.size() > m.counts) {
        explicit_bzero(key.data() + m.counts, key.size() - m.counts);
        key.resize(m.counts);
    }
    hashspace space;
    const char* h = crypt_rn(key.c_str(), setting.c_str(), &space.get(), sizeof(crypt_data));
    bool match = proper(h) && same(h, setting);
    if (!key.empty())
        explicit_bzero(key.data(), key.size());
    return match ? verdict::match : verdict::mismatch;
}

} // namespace

verdict verify_password(const std::string& pw, std::string_view stored)
{
    const method& m = *kind_of(stored).m;
    switch (m.f) {
    case family::empty:
    case family::locked:
        // A locked or empty field matches nothing; it is no unknown kind.
        return verdict::mismatch;
    case family::unknown:
        return verdict::uncheckable;
    case family::crypt:
        return verify_crypt(pw, stored, m);
    default:
        return verify_own(pw, stored, m);
    }
}

} // namespace pwfile
