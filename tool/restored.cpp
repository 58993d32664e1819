// Clearing the record of a lost interrupted update once the password file
// was restored by hand (--restored).
#include "tool/forms.h"
#include "transaction/held.h"
#include "transaction/pending.h"

namespace tool {

using transaction::failure;
using transaction::report;
using transaction::say;
using transaction::voice;

int restored(const call& c)
{
    transaction::locks held;
    platform::pwpath pf;
    bool recorded = false;
    failure f = held.named();
    if (!f)
        f = held.file(c.path, false, pf);
    if (!f)
        f = transaction::clear_interrupted(pf, recorded);
    if (f)
        return report(voice::options, f);
    if (recorded)
        (void)say({"Cleared the record of an interrupted update of ", c.path, ".\n"});
    else
        (void)say({"No interrupted update is recorded on ", c.path, ".\n"});
    return 0;
}

} // namespace tool
