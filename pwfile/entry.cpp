#include "pwfile/entry.h"

#include "platform/pages.h"

#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace pwfile {

const unsigned char itoa64[65] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void to64(char* s, long v, int n)
{
    while (--n >= 0) {
        *s++ = static_cast<char>(itoa64[v & 0x3f]);
        v >>= 6;
    }
}

namespace {

bool insalt(char c)
{
    return c != '\0' && std::strchr(reinterpret_cast<const char*>(itoa64), c) != nullptr;
}

// A traditional result: the salt and eleven characters of the alphabet.
bool wellformed(const char* cpw, const char* salt)
{
    if (!cpw || std::strlen(cpw) != hash_size || cpw[0] != salt[0] || cpw[1] != salt[1])
        return false;
    for (std::size_t i = 2; i < hash_size; ++i)
        if (!insalt(cpw[i]))
            return false;
    return true;
}

} // namespace

bool add_password(const std::string& user, const std::string& pw, std::string& entry)
{
    // The salt depends on the current second alone, as it always has: two
    // entries made within one second share it.
    std::srand(static_cast<unsigned>(std::time(nullptr))); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    char salt[3] = {};
    to64(salt, std::rand(), 2); // NOLINT(cert-msc30-c,cert-msc50-cpp)

    // The scheme reads no more than eight characters, so handing it only
    // those gives the same hash and keeps long passwords clear of the
    // library's limit on passphrase length. The copy is wiped after use.
    char key[9] = {};
    std::strncpy(key, pw.c_str(), 8);
    // The library's space in pages of its own, zero, given back at the end
    // (as pwfile::hashspace).
    platform::secret_pages pages(sizeof(crypt_data));
    auto* cd = ::new (pages.get()) crypt_data;
    const char* cpw = crypt_r(key, salt, cd);
    bool ok = wellformed(cpw, salt);
    entry.clear();
    if (ok) {
        entry.reserve(user.size() + 1 + hash_size);
        entry.append(user).append(1, ':').append(cpw, hash_size);
    }
    explicit_bzero(key, sizeof key);
    return ok;
}

} // namespace pwfile
