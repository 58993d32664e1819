// The update run: pwset PWFILE USER PASSWORD.
#pragma once

namespace tool {

// Does the whole run and returns the exit status: 0 when the password file
// holds the new entry, 16 for a wrong argument count, 1 for every other
// failure. Changes argv: the password argument is wiped once copied.
int run(int argc, char** argv);

} // namespace tool
