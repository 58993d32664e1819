// The table of hash methods: every kind of hash a field may hold, a row
// each, with what every form reads of it (what its hashes begin with, who
// checks it, what of a password counts, whether it is fast, what -l notes
// of it); the rows the option forms make (-m) also hold their salt and
// costs, through libcrypt: a salt from the system's random source
// (libcrypt draws it itself, or a batch draws all of its salts at once),
// the traditional DES one included. A new kind is a row here, the reading
// of its parts where it has any of its own (kinds), and its digest where
// it is checked here (digests, verify).
#pragma once

#include "platform/pages.h"

#include "pwfile/fault.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct crypt_data;

namespace pwfile {

// Who checks a kind of hash, and how.
enum class family : unsigned char {
    crypt,   // a crypt(3) kind libcrypt checks
    apr1,    // $apr1$: MD5-crypt under its own magic
    sha1,    // {SHA}: base64 of an unsalted SHA-1
    ssha,    // {SSHA}: base64 of a SHA-1 of the password and a salt, and the salt
    plain,   // {PLAIN}: the password itself
    locked,  // "*", "!...": no password can match
    empty,   // nothing at all
    unknown, // no kind this system can check
};

// The kinds, each a row of the table: names of their own, apart from the
// names and aliases -m takes.
enum class kindname : unsigned char {
    des,
    md5,
    apr1,
    sha256,
    sha512,
    bcrypt,
    yescrypt,
    gost_yescrypt,
    scrypt,
    sha1crypt,
    sunmd5,
    nt,
    bsdicrypt,
    other_crypt, // a crypt(3) kind libcrypt takes that no row names
    bad_des,     // a traditional salt and no hash of the traditional length
    sha1,
    ssha,
    plain,
    locked,
    empty,
    unknown,
};

// How a kind writes its cost in a hash.
enum class costform : unsigned char {
    none,
    rounds, // "rounds=N$" after the prefix, or none: the usual cost
    digits, // two decimal digits after the prefix
    params, // yescrypt's parameters, read back through libcrypt
};

struct method {
    kindname id = kindname::unknown;
    family f = family::crypt;
    costform costs = costform::none; // how its hashes write their cost
    bool seven_bits = false;         // of each byte of a password only seven bits count
    bool fast = false;               // so fast that a stolen file is easy to guess from
    bool settable = true;            // --hashed may set it: a hash -v checks, never a password
    bool makes = false;              // -m makes it
    bool made_here = false;          // ... here, not by libcrypt
    const char* name = "";           // as -l lists it; for a method of -m, as -m takes it
    const char* prefix = "";         // what every hash of it begins with, '?' any one byte
    std::size_t shortest = 0;        // a shorter field is none of it (room for its cost)
    std::size_t salt_chars = 0;      // the most characters of salt it takes (0: not looked at)
    std::size_t hash_chars = 0;      // the characters of its hash part (0: not looked at)
    std::size_t counts = 0;          // the bytes of a password its hash reads (0: all of them)
    const char* note = nullptr;      // what -l says of every entry of it (else only fast's note)
    // The methods of -m:
    const char* setting = "";   // what crypt_gensalt takes for it, and its hashes begin with
    std::size_t salt_bytes = 0; // the random bytes its salt is made from
    unsigned long low = 0;      // the costs it takes (0 and 0: none)
    unsigned long high = 0;
    unsigned long usual = 0;  // the cost libcrypt takes for 0 (0: none)
    const char* aliases = ""; // other names, as other tools call it, space-separated
};

// The row of kind id.
const method& method_of(kindname id);

// The rows in the order kind_of looks for them.
std::span<const method> all_methods();

// The method of the option forms when none is given.
inline constexpr std::string_view default_method = "bcrypt";

// The method of -m called name, in any case, under its own name or an
// alias; null if there is none.
const method* find_method(std::string_view name);

// The names of every method of -m, for messages: "des, md5, ...".
std::string method_names();

// The methods of -m the system's libcrypt offers, strongest first.
std::vector<const method*> offered_methods();

// libcrypt's version, as pwset was built with it ("4.4.33"); the library
// says none of its own.
const char* crypt_version();

// The longest password the library hashes.
inline constexpr std::size_t max_password = 511;

// Whether h, a result of crypt, is a hash and not a failure token ("*0",
// "*1").
bool proper(const char* h);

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

// Hashes pw (at most max_password bytes, no NUL) with m at the given cost
// into hash, under a salt made from entropy (m.salt_bytes random bytes), or
// with none given from the system's random source. What held pw is wiped,
// but for the space, which is wiped when it goes. none, or the hash fault
// that kept it from being made.
fault hash_password(const method& m, unsigned long cost, const std::string& pw, std::string& hash,
                    hashspace& space, std::span<const unsigned char> entropy = {});

// How long one hash with m at cost (0: its default) takes here, in seconds.
double hash_seconds(const method& m, unsigned long cost, hashspace& space);

} // namespace pwfile
