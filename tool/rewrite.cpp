#include "tool/rewrite.h"

#include "pwfile/entry.h"
#include "pwfile/lines.h"

namespace tool {

rewritten rewrite(platform::tin& f, platform::tout& tfp, const std::string& user,
                  const std::string& pw)
{
    std::string line;
    std::string l;
    std::string w;
    bool found = false;
    for (;;) {
        int end = pwfile::getline(line, f);
        if (end && f.error())
            return rewritten::read_failed;
        // A last line without a line end is a line like any other.
        if (end && line.empty())
            break;
        if (found || line.empty() || line[0] == '#') {
            pwfile::putline(tfp, line);
        } else {
            l = line;
            pwfile::getword(w, l, ':');
            if (w != user) {
                pwfile::putline(tfp, line);
            } else {
                // The old entry, and whatever followed its hash, is dropped.
                if (!pwfile::add_password(user, pw, tfp))
                    return rewritten::hash_failed;
                found = true;
            }
        }
        if (end)
            break;
    }
    if (found)
        return rewritten::replaced;
    if (!pwfile::add_password(user, pw, tfp))
        return rewritten::hash_failed;
    return rewritten::added;
}

} // namespace tool
