// The clear-text password: kept in one place, wiped when done, and read from
// standard input or the terminal when it is not on the command line.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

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
    void wipe();
};

enum class pwread {
    ok,
    none,     // standard input held nothing at all
    mismatch, // the two typed on the terminal differ
    failed,   // the terminal or standard input could not be read
};

// Reads one password. From a terminal (standard input is one): prompt on it
// with echo off, and when `confirm`, a second time to compare. Otherwise
// the first line of standard input, its LF or CR LF removed.
pwread read_password(const char* prompt, bool confirm, secret& pw);

// Reads all of standard input (batch lines).
bool read_all(secret& in);

} // namespace tool
