// Text that must not outlive its use (a password, the lines of a batch).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace transaction {

// Text that must not outlive its use: wiped when it goes, and wiped before
// its storage is given back when it grows.
struct secret {
    std::string s;
    secret() = default;
    explicit secret(const char* c) : s(c) {}
    ~secret() { wipe(); }
    secret(const secret&) = delete;
    secret& operator=(const secret&) = delete;
    void append(const char* p, std::size_t n);
    // Room for n more bytes past the end of s, without a reallocation.
    void room(std::size_t n);
    void wipe();
    // Wipes the bytes of part, a view of s; the rest stays.
    void wipe(std::string_view part);
};

} // namespace transaction
