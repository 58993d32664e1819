#include "transaction/say.h"

#include "platform/fd.h"

#include <cstring>
#include <unistd.h>

namespace tool {

namespace {

// Each line of text, prefixed, to standard error (nobody to tell of a
// failure there; the exit status still says it).
void lines_to_stderr(std::string_view text)
{
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
        (void)platform::writeall(STDERR_FILENO, {"pwset: ", text.substr(0, n)});
        text.remove_prefix(n);
    }
}

// The length of the UTF-8 sequence at the start of s that is a printable
// character's (no C1 control, no overlong form, no surrogate, nothing past
// U+10FFFF); 0 if it is none.
std::size_t printable(std::string_view s)
{
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c >= 0x20 && c < 0x7f)
        return 1;
    std::size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                    : c >= 0xe0 && c <= 0xef ? 3
                    : c >= 0xf0 && c <= 0xf4 ? 4
                                             : 0;
    if (n == 0 || s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((b(i) & 0xc0) != 0x80)
            return 0;
    unsigned char d = b(1);
    if ((c == 0xc2 && d < 0xa0) || // U+0080 to U+009F: C1
        (c == 0xe0 && d < 0xa0) || // overlong
        (c == 0xed && d > 0x9f) || // surrogates
        (c == 0xf0 && d < 0x90) || // overlong
        (c == 0xf4 && d > 0x8f))   // past U+10FFFF
        return 0;
    return n;
}

// The note as one phrase: its lines joined, their ends taken off.
std::string phrase(std::string_view note)
{
    std::string s;
    while (!note.empty()) {
        std::size_t lf = note.find('\n');
        std::string_view line = note.substr(0, lf);
        note.remove_prefix(lf == std::string_view::npos ? note.size() : lf + 1);
        if (line.empty())
            continue;
        if (!s.empty())
            s += "; ";
        s += line;
    }
    return s;
}

// The headline (a line, without its end) and its reason, as one line: a
// sentence's full stop becomes ": REASON.", or it goes where the headline
// says (at); a headline that ends otherwise (in a command to run, say) takes
// it in brackets.
std::string with_reason(std::string_view headline, std::string_view reason, std::size_t at)
{
    std::string s(headline);
    if (at < s.size())
        return s.insert(at, std::string(": ").append(reason)) + "\n";
    if (s.empty() || s.back() != '.')
        return s.append(" (").append(reason).append(")\n");
    s.pop_back();
    s.append(": ").append(reason);
    if (s.back() != '.')
        s += '.';
    return s + "\n";
}

} // namespace

std::string shown(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = printable(bytes);
        if (n) {
            s.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            continue;
        }
        auto c = static_cast<unsigned char>(bytes[0]);
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 15];
        bytes.remove_prefix(1);
    }
    return s;
}

bool say(std::initializer_list<std::string_view> pieces)
{
    return platform::writeall(STDOUT_FILENO, pieces) == 0;
}

failure fault(int status, std::initializer_list<std::string_view> pieces)
{
    failure f;
    f.status = status;
    for (std::string_view p : pieces)
        f.text.append(p);
    return f;
}

int report(voice v, const failure& f)
{
    if (f.text.empty() && f.note.empty())
        return f.status; // nothing to say: nothing is written
    std::string why = phrase(f.note);
    if (v == voice::classic) {
        // Its bytes on standard output as they always were, then the reason:
        // in that order on a terminal too (neither stream is buffered).
        if (!f.text.empty())
            (void)say({f.text});
        if (!why.empty())
            lines_to_stderr(why + "\n");
        return f.status;
    }
    std::string_view text = f.text;
    if (why.empty()) {
        lines_to_stderr(text);
        return f.status;
    }
    std::size_t lf = text.find('\n');
    lines_to_stderr(text.empty() ? why + "\n" : with_reason(text.substr(0, lf), why, f.note_at));
    if (lf != std::string_view::npos)
        lines_to_stderr(text.substr(lf + 1));
    return f.status;
}

void warn(voice v, std::string_view line)
{
    if (v == voice::options)
        lines_to_stderr(line);
    else
        (void)platform::writeall(STDERR_FILENO, {line});
}

void sayings::add(std::initializer_list<std::string_view> pieces)
{
    std::size_t size = 0;
    for (std::string_view p : pieces)
        size += p.size();
    if (n_ + size > sizeof buf_)
        flush();
    if (size > sizeof buf_) {
        lost_ = !say(pieces) || lost_;
        return;
    }
    for (std::string_view p : pieces) {
        if (p.empty())
            continue; // an empty view may hold no address
        std::memcpy(buf_ + n_, p.data(), p.size());
        n_ += p.size();
    }
}

void sayings::flush()
{
    if (n_ && !say({std::string_view(buf_, n_)}))
        lost_ = true;
    n_ = 0;
}

} // namespace tool
