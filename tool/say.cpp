/*
 * Hands the pieces of a message to one vectored write, so they need no joining first. Output goes
 * to standard output; text for standard error is prefixed line by line, except warnings in the
 * classic voice. A failure is put together by fault and delivered by report, which returns its
 * status for the caller to pass on.
 */
#include "tool/say.h"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace tool {

namespace {

bool writeall(int fd, std::initializer_list<std::string_view> pieces)
{
    constexpr std::size_t most = 16;
    iovec v[most];
    int n = 0;
    for (std::string_view p : pieces)
        if (n < static_cast<int>(most) && !p.empty())
            v[n++] = {const_cast<char*>(p.data()), p.size()};
    iovec* at = v;
    while (n) {
        ssize_t w = ::writev(fd, at, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false; // nobody to tell; the exit status still says it
        auto left = static_cast<std::size_t>(w);
        // After a short write the rest is resumed: with pieces of 7 and 5 bytes and 9 written, the
        // first is passed over and the second goes on 2 bytes in, with 3 left.
        while (n && left >= at->iov_len) {
            left -= at->iov_len;
            ++at;
            --n;
        }
        if (n) {
            at->iov_base = static_cast<char*>(at->iov_base) + left;
            at->iov_len -= left;
        }
    }
    return true;
}

// Each line of text, prefixed, to standard error.
void lines_to_stderr(std::string_view text)
{
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
        (void)writeall(STDERR_FILENO, {"pwset: ", text.substr(0, n)});
        text.remove_prefix(n);
    }
}

} // namespace

bool say(std::initializer_list<std::string_view> pieces)
{
    return writeall(STDOUT_FILENO, pieces);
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
    // The note goes to standard error in either voice, ahead of the text.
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
        (void)writeall(STDERR_FILENO, {line});
}

void sayings::add(std::initializer_list<std::string_view> pieces)
{
    std::size_t size = 0;
    for (std::string_view p : pieces)
        size += p.size();
    // Flushing first keeps a message whole: with 4000 bytes held, one of 100 would pass 4096, so
    // it starts an empty buffer.
    if (n_ + size > sizeof buf_)
        flush();
    // What was held has just been flushed, so writing directly keeps the order.
    if (size > sizeof buf_) {
        say(pieces);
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
    if (n_)
        say({std::string_view(buf_, n_)});
    n_ = 0;
}

} // namespace tool
