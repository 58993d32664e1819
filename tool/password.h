// The clear-text password: kept in one place, wiped when done, and read from
// standard input or the terminal when it is not on the command line.
#pragma once

#include "transaction/say.h"
#include "transaction/secret.h"

#include <cstddef>
#include <string>

namespace tool {

enum class pwread {
    ok,
    none,     // standard input held nothing at all
    mismatch, // the two typed on the terminal differ
    failed,   // the terminal or standard input could not be read
};

// Reads one password. From descriptor fd, when one is given (>= 0): its
// first line. From a terminal (standard input is one): prompt on it with
// echo off, and when `confirm`, a second time to compare. Otherwise the
// first line of standard input. The LF or CR LF is removed. On failed,
// errno says why (0: the terminal's input ended).
pwread read_password(const char* prompt, bool confirm, int fd, secret& pw);

// Reads all of fd (batch lines); from a terminal with echo off. 0, or the
// errno of the read that failed.
int read_all(int fd, secret& in);

// Where a form reads its password or lines from, as its messages name it:
// "descriptor N" (fd >= 0) or "standard input".
std::string input_named(int fd);

// Copies a password argument and wipes it off the command line, where other
// local users can read it, for the rest of the run (the lock may keep it
// waiting for many seconds).
void take_argument(char* arg, secret& pw);

// The password of a form with options: the argument if there is one, else
// read as read_password does; checked, and an empty one refused.
failure get_password(char* arg, const char* prompt, bool confirm, int fd, secret& pw);

} // namespace tool
