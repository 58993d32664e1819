// What the writing forms share: their update done, and what became of each
// user said in their words.
#pragma once

#include "tool/cmdline.h"
#include "transaction/update.h"

#include <vector>

namespace tool {

// How a form that sets passwords (the set form, a batch) wants its update
// done: as c asks, the file made with the group chosen (-1: none), the
// entries made with m (none with --hashed), the edits' users in a table
// where the form has one.
transaction::how setting(const call& c, long group, const pwfile::method* m,
                         const pwfile::keytable* users = nullptr);

// Runs the update of edits on the password file at path and returns the
// exit status: each user's line said when it is true, with h.check the line
// that nothing was written, a failure in h's voice.
int apply(const char* path, std::vector<transaction::edit>& edits, transaction::how h);

} // namespace tool
