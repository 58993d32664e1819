// Deleting a user (-D): every entry of the user goes, since a second one
// left behind would come to life.
#include "tool/apply.h"
#include "tool/forms.h"

#include <vector>

namespace tool {

using transaction::edit;

int remove(const call& c)
{
    std::vector<edit> edits(1);
    edits[0].user = c.user; // no entry: every one of the user is dropped
    // A user with no entry is said to be missing, and nothing is written.
    return apply(c.path, edits, {.check = c.check, .must_exist = true});
}

} // namespace tool
