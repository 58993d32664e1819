// One pass over the password file, every line carried over to the temporary
// file but the entries of the users being changed: each one's first entry
// replaced by its new one where it stands, or the new entry appended when
// there is none; or every entry of a user dropped.
#pragma once

#include "pwfile/keys.h"
#include "pwfile/textio.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// The user and the entry are views of text the form keeps to the end of the
// update.
struct edit {
    std::string_view user;
    std::string_view entry; // the new line, "user:hash"; empty: every entry goes
    // The password (or with --hashed the hash) the entry is to hold, a view
    // of the form's own secret: a batch's, until it is hashed; with --ensure,
    // what the entry there must already hold; and whether it does.
    std::string_view wanted;
    bool already = false;
    int found = 0; // entries of user met (the first only, once replaced)
};

// Reads f to its end and writes the new content to tfp, the edits' new
// entries that found no entry appended in their order. The users of edits
// differ. False if reading f failed (the output is then partial); write
// errors are left on tfp for the caller to check. users, if given, is a
// table of the edits' users in their order (a batch has one from its input).
bool rewrite(pwfile::tin& f, pwfile::tout& tfp, std::vector<edit>& edits,
             const pwfile::keytable* users = nullptr);

} // namespace tool
