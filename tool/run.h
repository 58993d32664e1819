// The run: pwset PWFILE USER PASSWORD, and the forms with options.
#pragma once

namespace tool {

// Does the whole run and returns the exit status: 0 done, 1 failure, 3 a
// password that does not verify, 4 no such user, 16 a call the forms do not
// take. Changes argv: a password argument is wiped once copied.
int run(int argc, char** argv);

} // namespace tool
