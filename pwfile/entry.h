// The entry a run writes: the user name, ":" and the traditional DES crypt
// hash of the password under a two-character salt.
#pragma once

#include <string>

namespace pwfile {

// The salt alphabet, "." (0) to "z" (63).
extern const unsigned char itoa64[65];

// Writes n characters of the salt alphabet to s, the first from the lowest
// six bits of v, each further one from the next six. No NUL is written.
void to64(char* s, long v, int n);

// The length of a traditional crypt result: two salt characters and eleven
// of the hash.
inline constexpr std::size_t hash_size = 13;

// Makes entry "user:hash", the hash made of pw under a salt drawn from the
// generator seeded with the current second. Only the first eight characters
// of pw count. Returns false, entry empty, if crypt gives no proper result.
bool add_password(const std::string& user, const std::string& pw, std::string& entry);

} // namespace pwfile
