// libFuzzer target: the rewrite of arbitrary password-file bytes for an
// arbitrary user name, checked against a plain model of the line format.
//
// Input: one byte n, then n % 32 bytes of user name (bytes a name may not
// hold are turned into 'u'), then the password file.
#include "platform/textio.h"
#include "tool/rewrite.h"

#include <crypt.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    if (size < 1 + n)
        return 0;
    std::string user(reinterpret_cast<const char*>(data) + 1, n);
    for (char& c : user)
        if (c == ':' || c == '\r' || c == '\n' || c == '\x04' || c == '\0')
            c = 'u';
    std::string raw(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);

    int in = memfd_create("in", MFD_CLOEXEC);
    int out = memfd_create("out", MFD_CLOEXEC);
    if (write(in, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size()))
        broken("memfd write");
    lseek(in, 0, SEEK_SET);
    tool::rewritten r;
    {
        platform::tin f(in);
        platform::tout t(out);
        r = tool::rewrite(f, t, user, "pw");
        if (!t.flush())
            broken("flush");
    }
    std::string got = readback(out);
    close(in);
    close(out);

    // The model: every line out with CR LF, the user's first entry replaced,
    // or the entry appended.
    std::string want;
    std::size_t entry_at = std::string::npos;
    bool found = false;
    for (const std::string& l : lines(textmode(raw))) {
        if (!found && !l.empty() && l[0] != '#' && l.substr(0, l.find(':')) == user) {
            found = true;
            entry_at = want.size();
            want += user + ":" + std::string(13, '?') + "\r\n";
        } else {
            want += l + "\r\n";
        }
    }
    if (!found) {
        entry_at = want.size();
        want += user + ":" + std::string(13, '?') + "\r\n";
    }
    if (r != (found ? tool::rewritten::replaced : tool::rewritten::added))
        broken("replaced or added");
    if (got.size() != want.size())
        broken("size");
    std::size_t h = entry_at + user.size() + 1;
    if (got.compare(0, h, want, 0, h) != 0 ||
        got.compare(h + 13, std::string::npos, want, h + 13) != 0)
        broken("lines other than the entry");
    std::string hash = got.substr(h, 13);
    crypt_data cd{};
    const char* c = crypt_r("pw", hash.substr(0, 2).c_str(), &cd);
    if (!c || hash != c)
        broken("hash");
    return 0;
}
