// The hash methods of the option forms, through libcrypt: a salt from the
// system's random source (libcrypt draws it itself, or a batch draws all of
// its salts at once) for every method, the traditional DES one included.
#pragma once

#include "platform/pages.h"

#include <cstddef>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct crypt_data;

namespace pwfile {

struct method {
    const char* name;   // as given to -m
    const char* prefix; // what crypt_gensalt takes for it
    unsigned long low;  // the costs it takes (0 and 0: none)
    unsigned long high;
    unsigned long usual; // the cost libcrypt takes for 0 (0: none)
    const char* aliases; // other names, as other tools call it, space-separated
};

// How many bytes of a password m's hash reads (the rest is ignored); 0 if
// all of them.
std::size_t bytes_that_count(const method& m);

// The method of the option forms when none is given.
inline constexpr std::string_view default_method = "bcrypt";

// The method called name, in any case, under its own name or an alias; null
// if there is none.
const method* find_method(std::string_view name);

// The names of every method, for messages: "des, md5, ...".
std::string method_names();

// The methods the system's libcrypt offers, strongest first.
std::vector<const method*> offered_methods();

// libcrypt's version, as pwset was built with it ("4.4.33"); the library
// says none of its own.
const char* crypt_version();

// The longest password the library hashes.
inline constexpr std::size_t max_password = 511;

enum class hashres {
    ok,
    unsupported, // the installed libcrypt does not offer the method
    bad_cost,    // cost is outside [low, high] (0 is always the default)
    failed,      // no random bytes, or crypt gave no proper hash
};

// The library's scratch space for hashing (some 32 KiB, costlier to clear
// than a traditional hash is to make; the library clears it itself after
// each hash): one per thread, reused from hash to hash, in pages of its own
// that are given back when it goes (platform::secret_pages).
class hashspace {
  public:
    hashspace();
    // In bytes() zeroed bytes at `at`, which the caller gives back after this
    // goes: a batch maps its threads' spaces at once.
    explicit hashspace(void* at);
    static std::size_t bytes();
    crypt_data& get() { return *cd_; }

  private:
    std::optional<platform::secret_pages> pages_;
    crypt_data* cd_;
};

// How many random bytes m's salt is made from (what hash_password takes as
// its entropy).
std::size_t salt_bytes(const method& m);

// Hashes pw (at most max_password bytes, no NUL) with m at the given cost
// into hash, under a salt made from entropy (salt_bytes(m) random bytes), or
// with none given from the system's random source. What held pw is wiped,
// but for the space, which is wiped when it goes.
hashres hash_password(const method& m, unsigned long cost, const std::string& pw, std::string& hash,
                      hashspace& space, std::span<const unsigned char> entropy = {});

// How long one hash with m at cost (0: its default) takes here, in seconds.
double hash_seconds(const method& m, unsigned long cost, hashspace& space);

enum class verdict {
    match,
    mismatch,    // also a locked or empty field ("*", "!...", ""): nothing matches it
    uncheckable, // a kind of hash this system's libcrypt does not know or has disabled
};

// Whether pw hashes to stored (the hash field of an entry, any method)
// with stored as the setting; compared in constant time.
verdict verify_password(const std::string& pw, std::string_view stored);

} // namespace pwfile
