#include "tool/rewrite.h"

#include "pwfile/entry.h"
#include "pwfile/lines.h"

namespace tool {

rewritten rewrite(platform::tin& f, platform::tout& tfp, const std::string& user,
                  const std::string& pw)
{
    std::string line;
    for (;;) {
        int end = pwfile::getline(line, f);
        if (end && f.error())
            return rewritten::read_failed;
        // A last line without a line end is a line like any other.
        if (end && line.empty())
            break;
        // Comments and empty lines are never compared.
        if (!line.empty() && line[0] != '#') {
            std::string_view l = line;
            std::string_view w;
            pwfile::getword(w, l, ':');
            if (w == user) {
                // The old entry, and whatever followed its hash, is dropped;
                // every line after it is carried over unchanged.
                if (!pwfile::add_password(user, pw, tfp))
                    return rewritten::hash_failed;
                if (!end && !pwfile::copylines(f, tfp))
                    return rewritten::read_failed;
                return rewritten::replaced;
            }
        }
        pwfile::putline(tfp, line);
        if (end)
            break;
    }
    if (!pwfile::add_password(user, pw, tfp))
        return rewritten::hash_failed;
    return rewritten::added;
}

} // namespace tool
