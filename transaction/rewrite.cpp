#include "transaction/rewrite.h"

#include "pwfile/keys.h"
#include "pwfile/lines.h"

#include <optional>
#include <string_view>

namespace tool {

namespace {

// Finds the edit of a key, through the table of the edits' users: the
// caller's, which holds them in their order, or one made here.
class finder {
  public:
    finder(std::vector<edit>& edits, const pwfile::keytable* users) : edits_(edits)
    {
        if (users && users->size() == edits.size()) {
            keys_ = users;
            return;
        }
        own_.emplace(edits.size());
        edit_of_.reserve(edits.size());
        for (std::size_t k = 0; k < edits.size(); ++k)
            if (own_->add(edits[k].user))
                edit_of_.push_back(k);
        keys_ = &*own_;
    }
    // The longest user name: a longer key has no edit.
    std::size_t longest() const { return keys_->longest(); }
    const pwfile::keytable& keys() const { return *keys_; }

    edit* operator()(std::string_view key) const { return at(keys_->find(key)); }
    // The edit of the table's name `which` (npos: none).
    edit* at(std::size_t which) const
    {
        if (which == pwfile::keytable::npos)
            return nullptr;
        return &edits_[own_ ? edit_of_[which] : which];
    }

  private:
    std::vector<edit>& edits_;
    const pwfile::keytable* keys_ = nullptr;
    std::optional<pwfile::keytable> own_;
    std::vector<std::size_t> edit_of_; // the edit of each of own_'s names
};

} // namespace

namespace {

// What becomes of an entry line whose key has an edit.
enum class verdict { keep, drop, replace };

verdict judge(edit& e)
{
    if (++e.found > 1 && !e.entry.empty())
        return verdict::keep; // a second entry of a replaced user stays
    return e.entry.empty() ? verdict::drop : verdict::replace;
}

// The next line of clean lines v, from `from` on, whose key may have an
// edit: with one user, found by searching for the name; with many, by
// looking each key up in the table. npos if none; else its start, its end (the LF) in
// end, and its edit in e.
std::size_t next_hit(std::string_view v, std::size_t from, const finder& find,
                     std::string_view sole_user, std::size_t& end, edit*& e)
{
    if (!sole_user.empty()) {
        std::size_t at = pwfile::findkey(v, from, sole_user);
        if (at != std::string_view::npos) {
            end = v.find('\n', at);
            e = find(sole_user);
        }
        return at;
    }
    std::size_t which = pwfile::keytable::npos;
    std::size_t at = pwfile::next_key_line(v, from, find.keys(), end, which);
    e = find.at(which);
    return at;
}

} // namespace

bool rewrite(pwfile::tin& f, pwfile::tout& tfp, std::vector<edit>& edits,
             const pwfile::keytable* users)
{
    finder find(edits, users);
    std::size_t left = 0; // replacements still to make
    bool drops = false;
    for (const edit& e : edits) {
        if (e.entry.empty())
            drops = true;
        else
            ++left;
    }
    // Where one user's name can be searched for in the bytes of clean lines:
    // there a key is its line's bytes up to ":" or the line end.
    std::string_view sole_user;
    if (edits.size() == 1 && !edits[0].user.empty() && edits[0].user[0] != '#')
        sole_user = edits[0].user;
    bool scan_lines = edits.size() > 1 || !sole_user.empty();
    std::string line;
    for (bool more = true; more;) {
        bool bare = false;
        std::string_view v = scan_lines ? f.lines(bare) : std::string_view();
        if (!v.empty()) {
            std::size_t done = 0; // written or dropped up to here
            std::size_t end = 0;
            edit* e = nullptr;
            for (std::size_t at = 0;
                 (at = next_hit(v, at, find, sole_user, end, e)) != std::string_view::npos;
                 at = end + 1) {
                verdict what = judge(*e);
                if (what == verdict::keep)
                    continue;
                pwfile::putlines(tfp, v.substr(done, at - done), bare);
                done = end + 1;
                if (what == verdict::drop)
                    continue;
                pwfile::putline(tfp, e->entry);
                if (--left == 0 && !drops) {
                    f.skip(done);
                    return pwfile::copylines(f, tfp);
                }
            }
            pwfile::putlines(tfp, v.substr(done), bare);
            f.skip(v.size());
            continue;
        }
        // A line that needs the rules byte by byte, or no whole line buffered.
        // No more of it is held than a key with an edit could be long: the
        // rest is carried over, or skipped, a piece at a time.
        pwfile::lineend ended = pwfile::getline(line, f, find.longest() + 1);
        if (ended == pwfile::lineend::last && f.error())
            return false;
        more = ended != pwfile::lineend::last;
        // A last line without a line end is a line like any other.
        if (ended == pwfile::lineend::last && line.empty())
            break;
        // Comments and empty lines are never compared.
        edit* e = nullptr;
        std::string_view w;
        std::string_view rest;
        if (pwfile::entry_key(line, w, rest) &&
            (ended != pwfile::lineend::cut || w.size() < line.size()))
            e = find(w);
        verdict what = e ? judge(*e) : verdict::keep;
        if (ended == pwfile::lineend::cut) {
            if (what == verdict::keep)
                tfp.write(line);
            if (pwfile::restofline(f, what == verdict::keep ? &tfp : nullptr) ==
                pwfile::lineend::last) {
                if (f.error())
                    return false;
                more = false;
            }
            if (what == verdict::keep)
                continue;
        } else if (what == verdict::keep) {
            pwfile::putline(tfp, line);
            continue;
        }
        if (what == verdict::drop)
            continue;
        // The old entry, and whatever followed its hash, is gone.
        pwfile::putline(tfp, e->entry);
        // With nothing more to change, the rest is carried over in bulk.
        if (--left == 0 && !drops)
            return !more || pwfile::copylines(f, tfp);
    }
    for (const edit& e : edits) {
        if (e.found == 0 && !e.entry.empty())
            pwfile::putline(tfp, e.entry);
    }
    return true;
}

} // namespace tool
