// libFuzzer target: the rewrite of arbitrary password-file bytes for
// arbitrary user names, replacing, deleting or setting many at once, checked
// against a plain model of the line format.
//
// Input: one byte n, then n % 32 bytes of user names (bytes a name may not
// hold are turned into 'u'; a ',' separates names, at most four), then the
// password file. n / 32 picks the edit: 0 to 3 replace (several names: set
// many), 4 to 7 delete the first name's entries.
#include "pwfile/textio.h"
#include "transaction/rewrite.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Text mode read all at once: a final 0x1A goes, every CR LF becomes LF.
std::string textmode(std::string raw)
{
    if (!raw.empty() && raw.back() == '\x1a')
        raw.pop_back();
    std::string t;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        t.push_back(raw[i]);
    }
    return t;
}

// The lines of the file: LF and 0x04 end a line; a CR is replaced by the
// byte after it; a last line without an end counts if it has characters.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> v;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            if (++i == text.size())
                break;
            c = text[i];
        }
        if (c == '\n' || c == '\x04') {
            v.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty())
        v.push_back(cur);
    return v;
}

std::string readback(int fd)
{
    std::string s;
    char buf[65536];
    off_t off = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, off)) > 0; off += n)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

[[noreturn]] void broken(const char* why)
{
    std::fprintf(stderr, "invariant broken: %s\n", why);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t n = data[0] % 32;
    bool deleting = data[0] / 32 >= 4;
    if (size < 1 + n)
        return 0;
    std::string names(reinterpret_cast<const char*>(data) + 1, n);
    for (char& c : names)
        if (c == ':' || c == '\r' || c == '\n' || c == '\x04' || c == '\0')
            c = 'u';
    std::vector<transaction::edit> edits;
    std::deque<std::string> texts; // what the edits' users and entries view
    for (std::size_t at = 0;;) {
        std::size_t comma = names.find(',', at);
        std::string user = names.substr(at, comma - at);
        bool dup = std::any_of(edits.begin(), edits.end(),
                               [&](const transaction::edit& e) { return e.user == user; });
        if (!dup && edits.size() < 4)
            edits.push_back(
                {.user = texts.emplace_back(user),
                 .entry = texts.emplace_back(deleting ? "" : user + ":" + std::string(13, 'H'))});
        if (comma == std::string::npos || deleting)
            break;
        at = comma + 1;
    }
    std::string raw(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);

    int in = memfd_create("in", MFD_CLOEXEC);
    int out = memfd_create("out", MFD_CLOEXEC);
    if (write(in, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size()))
        broken("memfd write");
    lseek(in, 0, SEEK_SET);
    bool ok;
    {
        // Small buffers too, so that lines fall across refills.
        constexpr std::size_t sizes[] = {pwfile::tin::default_buffer, 1, 2, 3, 5, 17, 64};
        pwfile::tin f(in, sizes[raw.size() % 7]);
        pwfile::tout t(out, sizes[(raw.size() / 7) % 7]);
        ok = transaction::rewrite(f, t, edits);
        if (!t.flush())
            broken("flush");
    }
    std::string got = readback(out);
    close(in);
    close(out);
    if (!ok)
        broken("read failed");

    // The model: every line out with CR LF; each user's first entry
    // replaced, later ones kept, absent users appended in order; or every
    // entry of the deleted user gone.
    std::string want;
    std::vector<int> seen(edits.size(), 0);
    for (const std::string& l : lines(textmode(raw))) {
        std::size_t hit = edits.size();
        if (!l.empty() && l[0] != '#')
            for (std::size_t i = 0; i < edits.size(); ++i)
                if (l.substr(0, l.find(':')) == edits[i].user)
                    hit = i;
        if (hit == edits.size()) {
            want += l + "\r\n";
            continue;
        }
        if (deleting) {
            ++seen[hit];
            continue;
        }
        want += ++seen[hit] == 1 ? std::string(edits[hit].entry) + "\r\n" : l + "\r\n";
    }
    for (std::size_t i = 0; i < edits.size(); ++i) {
        if (!deleting && seen[i] == 0)
            want += std::string(edits[i].entry) + "\r\n";
        // A replaced user's count stops at its first entry.
        if (deleting ? edits[i].found != seen[i] : (edits[i].found > 0) != (seen[i] > 0))
            broken("entries found");
    }
    if (got != want)
        broken("content");
    return 0;
}
