#include "pwfile/lines.h"

namespace pwfile {

int getline(std::string& s, platform::tin& f)
{
    s.clear();
    for (;;) {
        // Most bytes are plain; take them a buffer run at a time.
        if (!f.plain(s))
            return 1;
        if (f.lf())
            return 0;
        int c = f.get();
        if (c < 0)
            return 1;
        if (c == '\r') {
            c = f.get();
            if (c < 0)
                return 1;
        }
        if (c == 0x04 || c == '\n')
            return 0;
        s.push_back(static_cast<char>(c));
    }
}

void getword(std::string_view& word, std::string_view& line, char stop)
{
    std::string_view::size_type i = line.find(stop);
    if (i == std::string_view::npos) {
        word = line;
        line = {};
        return;
    }
    word = line.substr(0, i);
    line.remove_prefix(i + 1);
}

void putline(platform::tout& f, const std::string& l)
{
    f.write(l);
    f.put('\n');
}

bool copylines(platform::tin& f, platform::tout& t)
{
    bool open = false; // characters of a line are out, its end is not
    for (;;) {
        std::string_view v = f.passthrough();
        if (!v.empty()) {
            t.rawwrite(v);
            open = v.back() != '\n';
            continue;
        }
        // The next byte is a line end other than CR LF, a CR or a 0x1A, or
        // there is none: the rules of getline, a byte at a time.
        int c = f.get();
        if (c < 0)
            break;
        if (c == '\r') {
            c = f.get();
            if (c < 0)
                break;
        }
        if (c == 0x04 || c == '\n') {
            t.rawwrite("\r\n");
            open = false;
        } else {
            t.put(static_cast<char>(c));
            open = true;
        }
    }
    if (f.error())
        return false;
    if (open)
        t.rawwrite("\r\n");
    return true;
}

} // namespace pwfile
