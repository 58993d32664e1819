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

} // namespace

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
    if (!f.note.empty())
        lines_to_stderr(f.note);
    if (v == voice::classic)
        (void)say({f.text});
    else
        lines_to_stderr(f.text);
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
