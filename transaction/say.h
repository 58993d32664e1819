// The run's messages: each written at once, in one write, so that none is
// lost when the interrupt handler ends the process; results and failures
// kept apart.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tool {

// Bytes read from a file, or put where the run looks by another user (a
// key, a link's target, a recorded path), as a message may quote them: a
// control byte (C0, DEL), a C1 control and every byte of what is no UTF-8
// as \xHH, so that nothing of theirs reaches a terminal raw.
std::string shown(std::string_view bytes);

// Writes the pieces, one after the other, to standard output: a run's
// results. False if not all of it could be written (a full disk, a closed
// pipe): only a form whose result is its output needs to know.
bool say(std::initializer_list<std::string_view> pieces);

// What went wrong: the exit status, and the lines that say it. A check
// returns one; the form that called it says it, once, in its voice.
struct failure {
    int status = 0;   // 0: nothing went wrong
    std::string text; // whole lines, the headline first
    // Why, for whoever mends it: a phrase (a line end, or several lines,
    // are taken too). The option forms say it after the headline, on its
    // line; the classic run on a line of its own on standard error.
    std::string note;
    // Where in the headline the option forms put ": REASON" (npos: in place
    // of its full stop).
    std::size_t note_at = std::string::npos;
    explicit operator bool() const { return status != 0; }
};

failure fault(int status, std::initializer_list<std::string_view> pieces);
inline failure fault(std::initializer_list<std::string_view> pieces)
{
    return fault(1, pieces);
}

// How a form speaks. The classic run says its results and headlines on
// standard output, as it always has, and a failure's reason after them on
// standard error; the forms with options say failures and warnings on
// standard error, each line as "pwset: LINE" (a failure as "pwset:
// HEADLINE: REASON."), and only results on standard output.
enum class voice { classic, options };

// Says f in voice v (nothing, if it holds nothing to say) and returns its
// status.
int report(voice v, const failure& f);

// A warning: standard error, prefixed in the option forms.
void warn(voice v, std::string_view line);

// Many messages, gathered and written a bufferful at a time, each one whole
// within one write; the rest goes out with flush, or when it goes.
class sayings {
  public:
    sayings() = default;
    sayings(const sayings&) = delete;
    sayings& operator=(const sayings&) = delete;
    ~sayings() { flush(); }

    void add(std::initializer_list<std::string_view> pieces);
    void flush();
    // False once anything could not be written (a form whose result is its
    // output must say so).
    bool written() const { return !lost_; }

  private:
    char buf_[4096];
    std::size_t n_ = 0;
    bool lost_ = false;
};

} // namespace tool
