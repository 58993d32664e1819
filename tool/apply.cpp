#include "tool/apply.h"

namespace tool {

using transaction::edit;
using transaction::outcome;

namespace {

// The users' lines, a batch's thousands of them a bufferful at a time.
void say_outcomes(const std::vector<edit>& edits)
{
    transaction::sayings out;
    for (const edit& e : edits) {
        switch (e.did) {
        case outcome::already:
            out.add({"Password for user ", e.user, " is already set.\n"});
            break;
        case outcome::deleted:
            out.add({"Deleting user ", e.user, "\n"});
            break;
        case outcome::changed:
            out.add({"Changing password for user ", e.user, "\n"});
            break;
        case outcome::added:
            out.add({"Adding user ", e.user, "\n"});
            break;
        }
    }
}

} // namespace

int apply(const char* path, std::vector<edit>& edits, transaction::how h)
{
    h.tell = say_outcomes;
    transaction::failure f = transaction::update(path, edits, h);
    if (!f && h.check)
        (void)transaction::say({"(check: nothing written)\n"});
    return transaction::report(h.speaks, f);
}

} // namespace tool
