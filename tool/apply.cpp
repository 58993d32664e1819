/*
 * Turns a form's options into an update's settings, runs the update and words its result: the
 * users' lines go in as a callback, the check line and exit status follow once it returns.
 */
#include "tool/apply.h"

#include <string_view>

namespace tool {

using transaction::edit;
using transaction::outcome;

namespace {

// The words around a user's name that say what became of it.
struct words {
    // Both parts view string literals, so they stay valid after said returns.
    std::string_view before;
    std::string_view after;
};

words said(outcome did)
{
    switch (did) {
    case outcome::added:
        return {"Adding user ", "\n"};
    case outcome::changed:
        return {"Changing password for user ", "\n"};
    case outcome::deleted:
        return {"Deleting user ", "\n"};
    case outcome::already:
        return {"Password for user ", " is already set.\n"};
    }
    return {};
}

// The users' lines, a batch's thousands of them a bufferful at a time.
void say_outcomes(const std::vector<edit>& edits)
{
    transaction::sayings out;
    for (const edit& e : edits) {
        words w = said(e.did);
        // For bob, already gives "Password for user bob is already set."; the line end comes with
        // the after part.
        out.add({w.before, e.user, w.after});
    }
}

} // namespace

transaction::how setting(const call& c, long group, const pwfile::method* m,
                         const pwfile::keytable* users)
{
    return {.create = c.create,
            .group = group,
            .ensure = c.ensure,
            .hashed = c.hashed,
            .check = c.check,
            .users = users,
            .method = m,
            .cost = c.cost};
}

int apply(const char* path, std::vector<edit>& edits, transaction::how h)
{
    // Set before update gets h; h is a copy, so the caller's settings stay as they were.
    h.tell = say_outcomes;
    transaction::failure f = transaction::update(path, edits, h);
    // A failed check skips this line and goes straight to the report.
    if (!f && h.check)
        (void)transaction::say({"(check: nothing written)\n"});
    return transaction::report(h.speaks, f);
}

} // namespace tool
