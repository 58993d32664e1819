#include "transaction/rewrite.h"

#include "pwfile/format.h"
#include "pwfile/keys.h"
#include "pwfile/lines.h"

#include <optional>
#include <string_view>

namespace transaction {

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

namespace {

// Where the pass stands after a step.
enum class step {
    more,     // lines are left to read
    end,      // the file is read: the new entries that found none go at its end
    finished, // every replacement made, and the rest carried over in bulk
    failed,   // reading the file failed
};

// One pass over the file: the lines that need the rules byte by byte one at
// a time, and the clean lines between them a buffer at a time.
class pass {
  public:
    pass(pwfile::tin& f, pwfile::tout& tfp, std::vector<edit>& edits, const pwfile::keytable* users)
        : f_(f), tfp_(tfp), edits_(edits), find_(edits, users)
    {
        for (const edit& e : edits) {
            if (e.entry.empty())
                drops_ = true;
            else
                ++left_;
        }
        // Where one user's name can be searched for in the bytes of clean
        // lines: one that could begin an entry (a comment is never compared).
        if (edits.size() == 1 && pwfile::is_entry(edits[0].user))
            sole_user_ = edits[0].user;
        scan_lines_ = edits.size() > 1 || !sole_user_.empty();
    }

    bool run()
    {
        for (step s = step::more; s == step::more;) {
            bool bare = false;
            std::string_view v = scan_lines_ ? f_.lines(bare) : std::string_view();
            s = v.empty() ? one_line() : clean_lines(v, bare);
            if (s == step::finished || s == step::failed)
                return s == step::finished;
        }
        append_missing();
        return true;
    }

  private:
    // Clean lines v, each hit replaced or dropped, the rest written as they
    // are (bare LFs made CR LF where bare).
    step clean_lines(std::string_view v, bool bare)
    {
        std::size_t done = 0; // written or dropped up to here
        std::size_t end = 0;
        edit* e = nullptr;
        for (std::size_t at = 0;
             (at = next_hit(v, at, find_, sole_user_, end, e)) != std::string_view::npos;
             at = end + 1) {
            verdict what = judge(*e);
            if (what == verdict::keep)
                continue;
            pwfile::putlines(tfp_, v.substr(done, at - done), bare);
            done = end + 1;
            if (what == verdict::drop)
                continue;
            pwfile::putline(tfp_, e->entry);
            if (replaced_last()) {
                f_.skip(done);
                return pwfile::copylines(f_, tfp_) ? step::finished : step::failed;
            }
        }
        pwfile::putlines(tfp_, v.substr(done), bare);
        f_.skip(v.size());
        return step::more;
    }

    // A line that needs the rules byte by byte, or no whole line buffered.
    // No more of it is held than a key with an edit could be long: the rest
    // is carried over, or skipped, a piece at a time.
    step one_line()
    {
        pwfile::lineend ended = pwfile::getline(line_, f_, find_.longest() + 1);
        if (ended == pwfile::lineend::last && f_.error())
            return step::failed;
        // A last line without a line end is a line like any other.
        if (ended == pwfile::lineend::last && line_.empty())
            return step::end;
        edit* e = nullptr;
        verdict what = judged_line(ended, e);
        step after = carried(ended, what, ended == pwfile::lineend::last ? step::end : step::more);
        if (what != verdict::replace || after == step::failed)
            return after;
        // The old entry, and whatever followed its hash, is gone.
        pwfile::putline(tfp_, e->entry);
        // With nothing more to change, the rest is carried over in bulk.
        if (replaced_last())
            return after == step::end || pwfile::copylines(f_, tfp_) ? step::finished
                                                                     : step::failed;
        return after;
    }

    // What becomes of the line held, and its edit e, if its key is whole and
    // has one. Comments and empty lines are never compared.
    verdict judged_line(pwfile::lineend ended, edit*& e)
    {
        std::string_view w;
        std::string_view rest;
        if (pwfile::entry_key(line_, w, rest) &&
            (ended != pwfile::lineend::cut || w.size() < line_.size()))
            e = find_(w);
        return e ? judge(*e) : verdict::keep;
    }

    // The line held written as it is, if it is kept; one cut short read on
    // to its end, carried over or skipped. after, or end where that read
    // reached the file's end.
    step carried(pwfile::lineend ended, verdict what, step after)
    {
        bool keep = what == verdict::keep;
        if (ended != pwfile::lineend::cut) {
            if (keep)
                pwfile::putline(tfp_, line_);
            return after;
        }
        if (keep)
            tfp_.write(line_);
        if (pwfile::restofline(f_, keep ? &tfp_ : nullptr) != pwfile::lineend::last)
            return after;
        return f_.error() ? step::failed : step::end;
    }

    // Counts a replacement made: true if it was the last change to make.
    bool replaced_last() { return --left_ == 0 && !drops_; }

    // The new entries of the edits that found no entry, in their order.
    void append_missing()
    {
        for (const edit& e : edits_) {
            if (e.found == 0 && !e.entry.empty())
                pwfile::putline(tfp_, e.entry);
        }
    }

    pwfile::tin& f_;
    pwfile::tout& tfp_;
    std::vector<edit>& edits_;
    finder find_;
    std::size_t left_ = 0; // replacements still to make
    bool drops_ = false;   // and users whose entries all go
    std::string_view sole_user_;
    bool scan_lines_ = false;
    std::string line_;
};

} // namespace

bool rewrite(pwfile::tin& f, pwfile::tout& tfp, std::vector<edit>& edits,
             const pwfile::keytable* users)
{
    return pass(f, tfp, edits, users).run();
}

} // namespace transaction
