// The rules of a password file's lines, each written once: what ends a
// line, what a field may hold, which lines are entries and where a key
// ends. Every look at a line asks these; the vector scans (textio's clean
// lines, keys' and lines' searches for a key) find the same bytes many at a
// time, and their tests hold them to these.
#pragma once

#include <cstddef>
#include <string_view>

namespace pwfile {

// A line ends at LF or at 0x04 (as read: a CR before either is gone).
constexpr bool ends_line(int c)
{
    return c == '\n' || c == 0x04;
}

// Whether s can stand in a field as it is: it holds no ':', which ends a
// field, and no CR, LF or 0x04, which end its line (a CR takes the byte
// after it along).
constexpr bool fits_field(std::string_view s)
{
    for (char c : s)
        if (c == ':' || c == '\r' || ends_line(c))
            return false;
    return true;
}

// Whether a line (its end gone) is an entry: neither empty nor a comment,
// which begins with '#'.
constexpr bool is_entry(std::string_view line)
{
    return !line.empty() && line[0] != '#';
}

// Where the field that s begins with ends: at its first ':', or at the end
// of s.
constexpr std::size_t field_end(std::string_view s)
{
    std::size_t at = s.find(':');
    return at == std::string_view::npos ? s.size() : at;
}

// Where an entry's key ends: its first field.
constexpr std::size_t key_end(std::string_view line)
{
    return field_end(line);
}

// The same end seen in the bytes of a clean line (tin::lines), whose end
// is CR LF or LF and which holds no other CR: its key ends at the first of
// these bytes.
constexpr bool ends_clean_key(char c)
{
    return c == ':' || c == '\r' || c == '\n';
}

} // namespace pwfile
