#include "pwfile/lines.h"

#include "pwfile/format.h"
#include "pwfile/kinds.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pwfile {

namespace {

// The next byte of a line taken by the rules a byte at a time: a CR is
// dropped, and the byte after it taken as it is; -1 at the end of the file.
int ruled(tin& f)
{
    int c = f.get();
    return c == '\r' ? f.get() : c;
}

} // namespace

lineend getline(std::string& s, tin& f, std::size_t most)
{
    s.clear();
    for (;;) {
        if (s.size() >= most)
            return lineend::cut;
        // Most bytes are plain; take them a buffer run at a time.
        if (!f.plain(s, most - s.size()))
            return lineend::last;
        if (s.size() >= most)
            return lineend::cut;
        if (f.lf())
            return lineend::ended;
        int c = ruled(f);
        if (c < 0)
            return lineend::last;
        if (ends_line(c))
            return lineend::ended;
        s.push_back(static_cast<char>(c));
    }
}

lineend restofline(tin& f, tout* t)
{
    // A piece at a time, so that a line of any length costs no memory.
    std::string piece;
    for (;;) {
        lineend end = getline(piece, f, std::size_t{64} * 1024);
        if (t)
            t->write(piece);
        if (end != lineend::cut) {
            if (t)
                t->rawwrite("\r\n");
            return end;
        }
    }
}

void putline(tout& f, std::string_view l)
{
    f.write(l.data(), l.size());
    f.put('\n');
}

namespace {

// True if a key `key` starts the clean line at `at`.
bool keyat(std::string_view v, std::size_t at, std::string_view key)
{
    if (v.size() - at <= key.size() || std::memcmp(v.data() + at, key.data(), key.size()) != 0)
        return false;
    return ends_clean_key(v[at + key.size()]);
}

} // namespace

std::size_t findkey(std::string_view v, std::size_t from, std::string_view key)
{
    if (from >= v.size())
        return std::string_view::npos;
    if (keyat(v, from, key))
        return from;
    // Every other candidate follows an LF; test the LF and the key's last
    // byte at once, sixteen places at a time, and compare only where both are.
    std::size_t n = key.size();
    std::size_t at = from + 1;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i end = _mm_set1_epi8(key[n - 1]);
    for (; at + n + 15 < v.size(); at += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + at - 1));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + at + n - 1));
        auto m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, end))));
        for (; m; m &= m - 1) {
            std::size_t c = at + static_cast<std::size_t>(__builtin_ctz(m));
            if (keyat(v, c, key))
                return c;
        }
    }
#endif
    for (; at < v.size(); ++at)
        if (v[at - 1] == '\n' && keyat(v, at, key))
            return at;
    return std::string_view::npos;
}

void putlines(tout& f, std::string_view lines, bool bare)
{
    if (bare)
        f.crlf(lines);
    else
        f.rawwrite(lines);
}

namespace {

// Carries the next byte of f over to t by the rules a byte at a time (the
// next is a line end other than CR LF, a CR or a 0x1A); open: characters of
// a line are out, its end is not. False at the end of the file.
bool carry_ruled(tin& f, tout& t, bool& open)
{
    int c = ruled(f);
    if (c < 0)
        return false;
    open = !ends_line(c);
    if (open)
        t.put(static_cast<char>(c));
    else
        t.rawwrite("\r\n");
    return true;
}

} // namespace

bool copylines(tin& f, tout& t)
{
    bool open = false; // characters of a line are out, its end is not
    for (;;) {
        // Whole clean lines go out as they stand, or with CR added.
        bool bare = false;
        std::string_view clean = open ? std::string_view() : f.lines(bare);
        if (!clean.empty()) {
            putlines(t, clean, bare);
            f.skip(clean.size());
            continue;
        }
        std::string_view v = f.passthrough();
        if (!v.empty()) {
            t.rawwrite(v);
            open = v.back() != '\n';
            continue;
        }
        if (!carry_ruled(f, t, open))
            break;
    }
    if (f.error())
        return false;
    if (open)
        t.rawwrite("\r\n");
    return true;
}

bool entry_key(std::string_view line, std::string_view& key, std::string_view& rest)
{
    if (!is_entry(line))
        return false;
    std::size_t end = key_end(line);
    key = line.substr(0, end);
    rest = line.substr(std::min(end + 1, line.size()));
    return true;
}

lineend getline_kept(std::string& s, tin& f, std::size_t most, bool& cut)
{
    lineend end = getline(s, f, most);
    cut = end == lineend::cut;
    return cut ? restofline(f, nullptr) : end;
}

bool entry_view(std::string_view line, bool cut, entryview& e)
{
    std::string_view rest;
    e = entryview{};
    if (!entry_key(line, e.key, rest))
        return false;
    bool colon = e.key.size() < line.size();
    e.key_whole = colon || !cut;
    std::size_t next = field_end(rest);
    e.hash = rest.substr(0, next);
    e.more_fields = next < rest.size();
    e.hash_whole = e.more_fields || !cut;
    return true;
}

looked lookup(tin& f, std::string_view user, std::string& hash)
{
    const std::size_t most = user.size() + 1 + longest_hash + 1;
    std::string line;
    for (;;) {
        bool cut = false;
        lineend end = getline_kept(line, f, most, cut);
        if (end != lineend::ended && f.error())
            return looked::failed;
        entryview e;
        if (entry_view(line, cut, e) && e.key_whole && e.key == user) {
            hash = e.hash;
            return looked::found;
        }
        if (end != lineend::ended)
            return looked::absent;
    }
}

} // namespace pwfile
