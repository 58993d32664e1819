// What the writing forms share: their update done, and what became of each
// user said in their words.
#pragma once

#include "transaction/update.h"

#include <vector>

namespace tool {

// Runs the update of edits on the password file at path and returns the
// exit status: each user's line said when it is true, with h.check the line
// that nothing was written, a failure in h's voice.
int apply(const char* path, std::vector<transaction::edit>& edits, transaction::how h);

} // namespace tool
