// The hash methods of the option forms, through libcrypt: a salt from the
// kernel's random source for every method, the traditional DES one included.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct crypt_data;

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

// The library's scratch space for hashing (some 32 KiB, costlier to clear
// than a traditional hash is to make): one per thread, reused from hash to
// hash, wiped when it goes.
class hashspace {
  public:
    hashspace();
    ~hashspace();
    hashspace(const hashspace&) = delete;
    hashspace& operator=(const hashspace&) = delete;
    crypt_data& get() { return *cd_; }

  private:
    std::unique_ptr<crypt_data> cd_;
};

// Hashes pw (at most max_password bytes, no NUL) with m at the given cost
// into hash. What held pw is wiped, but for the space, which is wiped when
// it goes.
hashres hash_password(const method& m, unsigned long cost, const std::string& pw, std::string& hash,
                      hashspace& space);

// True if pw hashes to stored (the hash field of an entry, any method)
// with stored as the setting; compared in constant time.
bool verify_password(const std::string& pw, std::string_view stored);

} // namespace pwfile
