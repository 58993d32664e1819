// The hashing policy of the forms with options: which method, at what cost,
// and what is said of a hash that could not be made.
#pragma once

#include "pwfile/methods.h"
#include "tool/cmdline.h"
#include "tool/say.h"

#include <string>

namespace tool {

// The method and cost of c (its form's default when none is given),
// checked before anything is read.
failure choose_method(const call& c, const pwfile::method*& m);

// What went wrong with a hash, if anything did.
failure hashed(pwfile::hashres r, const pwfile::method& m, unsigned long cost);

// Warns that with des only eight characters count, if m is des.
void warn_des(const pwfile::method& m);

} // namespace tool
