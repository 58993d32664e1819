// Clearing the record of a lost interrupted update once the password file
// was restored by hand (--restored).
#include "tool/forms.h"
#include "transaction/held.h"
#include "transaction/pending.h"

namespace tool {

using transaction::failure;
using transaction::report;
using transaction::voice;

int restored(const call& c)
{
    transaction::locks held;
    platform::pwpath pf;
    failure f = held.named();
    if (!f)
        f = held.file(c.path, false, pf);
    if (!f)
        f = transaction::clear_interrupted(pf);
    return report(voice::options, f);
}

} // namespace tool
