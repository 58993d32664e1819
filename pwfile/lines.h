// The lines of a password file.
//
// A line ends at LF or at 0x04; the end byte is consumed and not kept. A CR
// is not kept either: the byte after it takes its place (and is not tested
// for CR again). Lines are std::string, so a line of any length, NUL bytes
// included, is read whole.
#pragma once

#include "pwfile/textio.h"

#include <string>
#include <string_view>

namespace pwfile {

// How a line that was read stopped.
enum class lineend {
    ended, // by LF or 0x04
    last,  // at the end of the file (or a read error: see f.error()); what
           // came before it is a last line without a line end
    cut,   // at the most characters asked for: the line may go on (see
           // restofline)
};

// Reads the next line of f into s, at most `most` characters of it.
lineend getline(std::string& s, tin& f, std::size_t most = static_cast<std::size_t>(-1));

// The rest of a line that getline stopped short of: carried over to t as
// putline would write it (its end included), or, without t, skipped: ended
// or last.
lineend restofline(tin& f, tout* t);

// Whether line is an entry (format.h: neither a comment nor empty), and if
// it is, its key (up to key_end) and the rest behind that ":": the one cut
// that every look at a line makes. Both are views into the caller's line,
// so the cut copies and moves nothing.
bool entry_key(std::string_view line, std::string_view& key, std::string_view& rest);

// The next line of f as a form that only reads keeps it: at most `most`
// bytes of it in s, the rest skipped (cut: there was more). ended or last,
// as getline (last on a read error too: see f.error()).
lineend getline_kept(std::string& s, tin& f, std::size_t most, bool& cut);

// What of an entry a line kept in part shows: its key, and its hash field
// (the text behind the first ':' up to the next), each whole or not.
struct entryview {
    std::string_view key;
    std::string_view hash;
    bool key_whole = true;
    bool hash_whole = true;
    bool more_fields = false; // a ':' behind the hash field
};
// Whether line (cut: it went on past what was kept) is an entry, and what
// of it shows.
bool entry_view(std::string_view line, bool cut, entryview& e);

enum class looked { found, absent, failed };

// The hash field of user's first entry in f (the one a server uses): the
// text behind its first ":" up to the next ":". failed on a read error. No
// more of a line is held than user and a hash field can take: a field
// longer than longest_hash is given as its first longest_hash + 1 bytes,
// which are of no kind.
looked lookup(tin& f, std::string_view user, std::string& hash);

// Writes l and a line end.
void putline(tout& f, std::string_view l);

// Writes whole clean lines (tin::lines) as putline would write them one by
// one: each with CR LF. Without a bare LF among them they are already so.
void putlines(tout& f, std::string_view lines, bool bare);

// The start of the first of the clean lines (tin::lines) at or after
// `from`, itself a line start, whose key is `key` (not empty); npos if none.
std::size_t findkey(std::string_view lines, std::size_t from, std::string_view key);

// Carries every remaining line of f over to t, exactly as getline and
// putline would line by line, but in bulk: a file that already has CR LF
// line ends passes through unchanged. False on a read error.
bool copylines(tin& f, tout& t);

} // namespace pwfile
