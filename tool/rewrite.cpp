#include "tool/rewrite.h"

#include "pwfile/lines.h"

#include <string_view>
#include <unordered_map>

namespace tool {

namespace {

// Finds the edit of a key: one compare for one edit, a hash look-up for many.
class finder {
  public:
    explicit finder(std::vector<edit>& edits) : edits_(edits)
    {
        if (edits.size() > 1)
            for (edit& e : edits)
                index_.emplace(e.user, &e);
    }
    edit* operator()(std::string_view key)
    {
        if (edits_.size() == 1)
            return key == edits_[0].user ? &edits_[0] : nullptr;
        auto i = index_.find(key);
        return i == index_.end() ? nullptr : i->second;
    }

  private:
    std::vector<edit>& edits_;
    std::unordered_map<std::string_view, edit*> index_;
};

} // namespace

bool rewrite(platform::tin& f, platform::tout& tfp, std::vector<edit>& edits)
{
    finder find(edits);
    std::size_t left = 0; // replacements still to make
    bool drops = false;
    for (const edit& e : edits) {
        if (e.entry.empty())
            drops = true;
        else
            ++left;
    }
    std::string line;
    for (bool more = true; more;) {
        int end = pwfile::getline(line, f);
        if (end && f.error())
            return false;
        more = !end;
        // A last line without a line end is a line like any other.
        if (end && line.empty())
            break;
        // Comments and empty lines are never compared.
        edit* e = nullptr;
        if (!line.empty() && line[0] != '#') {
            std::string_view l = line;
            std::string_view w;
            pwfile::getword(w, l, ':');
            e = find(w);
        }
        if (!e || (++e->found > 1 && !e->entry.empty())) {
            pwfile::putline(tfp, line);
            continue;
        }
        if (e->entry.empty())
            continue; // dropped, like every other entry of that user
        // The old entry, and whatever followed its hash, is gone.
        pwfile::putline(tfp, e->entry);
        // With nothing more to change, the rest is carried over in bulk.
        if (--left == 0 && !drops) {
            if (more && !pwfile::copylines(f, tfp))
                return false;
            return true;
        }
    }
    for (const edit& e : edits)
        if (e.found == 0 && !e.entry.empty())
            pwfile::putline(tfp, e.entry);
    return true;
}

} // namespace tool
