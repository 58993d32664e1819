#include "pwfile/lines.h"

namespace pwfile {

int getline(std::string& s, platform::tin& f)
{
    s.clear();
    for (;;) {
        // Most bytes are plain; take them a buffer run at a time.
        if (!f.plain(s))
            return 1;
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

void getword(std::string& word, std::string& line, char stop)
{
    std::string::size_type i = line.find(stop);
    if (i == std::string::npos) {
        word.swap(line);
        line.clear();
        return;
    }
    word.assign(line, 0, i);
    line.erase(0, i + 1);
}

void putline(platform::tout& f, const std::string& l)
{
    f.write(l);
    f.put('\n');
}

} // namespace pwfile
