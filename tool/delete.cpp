// Deleting a user (-D): every entry of the user goes, since a second one
// left behind would come to life.
#include "tool/forms.h"
#include "transaction/update.h"

#include <vector>

namespace tool {

int remove(const call& c)
{
    std::vector<edit> edits(1);
    edits[0].user = c.user; // no entry: every one of the user is dropped
    return update(c.path, edits, change::remove, voice::options, {.check = c.check});
}

} // namespace tool
