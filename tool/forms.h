// The forms, one handler each: the call parsed, the run done, its messages
// said; each returns the exit status.
#pragma once

#include "tool/cmdline.h"

namespace tool {

int classic(const call& c);  // FILE USER PASSWORD (set.cpp)
int set(const call& c);      // one user's password (set.cpp)
int print(const call& c);    // -n (set.cpp)
int methods(const call& c);  // -m help (set.cpp)
int batch(const call& c);    // -b (batch.cpp)
int remove(const call& c);   // -D (delete.cpp)
int verify(const call& c);   // -v (verify.cpp)
int restored(const call& c); // --restored (restored.cpp)
int list(const call& c);     // -l (list.cpp)

} // namespace tool
