// The hash methods of the option forms, through libcrypt: a salt from the
// kernel's random source for every method, the traditional DES one included.
#pragma once

#include <string>
#include <string_view>

namespace pwfile {

struct method {
    const char* name;   // as given to -m
    const char* prefix; // what crypt_gensalt takes for it
    unsigned long low;  // the costs it takes (0 and 0: none)
    unsigned long high;
};

// The method called name, or null if there is none of that name.
const method* find_method(std::string_view name);

// The names of every method, for messages and help: "des, md5, ...".
std::string method_names();

// The longest password the library hashes.
inline constexpr std::size_t max_password = 511;

enum class hashres {
    ok,
    unsupported, // the installed libcrypt does not offer the method
    bad_cost,    // cost is outside [low, high] (0 is always the default)
    failed,      // no random bytes, or crypt gave no proper hash
};

// Hashes pw (at most max_password bytes, no NUL) with m at the given cost
// into hash. Everything that held pw is wiped.
hashres hash_password(const method& m, unsigned long cost, const std::string& pw,
                      std::string& hash);

// True if pw hashes to stored (the hash field of an entry, any method)
// with stored as the setting; compared in constant time.
bool verify_password(const std::string& pw, std::string_view stored);

} // namespace pwfile
