/*
 * Checks how pwfile splits raw bytes into lines, writes lines back and finds an entry by its key.
 * Inputs and outputs live in memfiles, whose descriptors feed a tin or take what a tout flushes,
 * so expectations are on exact bytes. Splitting and copying are repeated at several buffer sizes,
 * since a result must not depend on where a refill falls. copylines and findkey are compared with
 * plain models, line_by_line and findkey_model; the first of these is built on getline and
 * putline, so a change to either moves the expected bytes too.
 */
#include "memfile.h"
#include "pwfile/format.h"
#include "pwfile/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using harness::memfile;

namespace {

struct got {
    std::vector<std::string> lines; // lines returned with 0
    std::string last;               // what the call that returned 1 left
};

got readall(const std::string& raw, std::size_t bufsize = pwfile::tin::default_buffer)
{
    memfile m(raw);
    pwfile::tin f(m.fd(), bufsize);
    got g;
    std::string s;
    // The call that ends the loop leaves the unterminated tail in s: "bob:x" for "a\nbob:x", empty
    // when the input closes with a line end.
    while (pwfile::getline(s, f) == pwfile::lineend::ended)
        g.lines.push_back(s);
    g.last = s;
    EXPECT_FALSE(f.error());
    return g;
}

struct linecase {
    const char* name;
    std::string raw;
    std::vector<std::string> lines;
    std::string last;
};

void PrintTo(const linecase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string l255(255, 'x');
// 70002 bytes, more than the largest buffer tried (65536), so the line spans a refill at every
// size.
const std::string l70000 = std::string(70000, 'y') + ":z";

// A CR is dropped and the byte after it decides: LF or EOT ends the line, another byte is kept,
// even a second CR. In "a\r\r\rb\n" the first CR goes and the second stays, then the third goes
// and b stays, which leaves "a\rb".
const linecase linecases[] = {
    {"empty_file", "", {}, ""},
    {"lf_ends", "a\nb\n", {"a", "b"}, ""},
    {"crlf_ends", "a\r\nb\r\n", {"a", "b"}, ""},
    {"eot_ends_a_line",
     "abc\x04"
     "def\n",
     {"abc", "def"},
     ""},
    {"cr_is_dropped", "ab\rc\n", {"abc"}, ""},
    {"second_of_two_crs_stays", "a\r\r\rb\n", {"a\rb"}, ""},
    {"cr_before_eot_ends_line",
     "a\r\x04"
     "b\n",
     {"a", "b"},
     ""},
    {"empty_lines", "\n\r\n\n", {"", "", ""}, ""},
    {"last_line_without_end", "a\nbob:x", {"a"}, "bob:x"},
    {"cr_at_the_very_end", "a\nb\r", {"a"}, "b"},
    {"final_1a_is_not_a_line", "a\n\x1a", {"a"}, ""},
    {"exactly_255", l255 + "\nnext\n", {l255, "next"}, ""},
    {"longer_than_any_buffer", l70000 + "\r\nnext\n", {l70000, "next"}, ""},
    {"nul_bytes_kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}, ""},
};

class GetLine : public ::testing::TestWithParam<linecase> {};

TEST_P(GetLine, SplitsAsPasswordFilesDo)
{
    const linecase& c = GetParam();
    // Small buffers split every CR LF pair and every run at least once.
    for (std::size_t size : {1, 2, 3, 65536}) {
        got g = readall(c.raw, size);
        EXPECT_EQ(g.lines, c.lines) << "buffer size " << size;
        EXPECT_EQ(g.last, c.last) << "buffer size " << size;
    }
}

// The Cases prefix makes this suite Cases/GetLine, apart from the plain GetLine test below, as
// gtest refuses two fixtures in one suite. Case names become test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, GetLine, ::testing::ValuesIn(linecases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(GetLine, ReadErrorEndsTheFile)
{
    // A directory can be opened for reading, but read fails on it, which gives a real read error.
    int d = open("/", O_RDONLY | O_DIRECTORY);
    pwfile::tin f(d);
    // Not empty beforehand, to show that getline clears the string even when nothing can be read.
    std::string s = "stale";
    EXPECT_EQ(pwfile::getline(s, f), pwfile::lineend::last);
    EXPECT_TRUE(f.error());
    EXPECT_EQ(s, "");
    close(d);
}

struct wordcase {
    std::string line;
    std::string word;
    std::string rest;
};

TEST(EntryKey, CutsTheKeyAtTheFirstColon)
{
    const wordcase cases[] = {
        {"bob:xyz:extra", "bob", "xyz:extra"},
        {"bob", "bob", ""},
        {":hash", "", "hash"},
        {"bob:", "bob", ""},
        {" bob:x", " bob", "x"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string_view w = "old";
        std::string_view l = "old";
        // An empty line is no entry: it has no key to cut.
        ASSERT_EQ(pwfile::entry_key(c.line, w, l), !c.line.empty()) << c.line;
        if (c.line.empty())
            continue;
        EXPECT_EQ(w, c.word) << c.line;
        EXPECT_EQ(l, c.rest) << c.line;
    }
}

TEST(PutLine, WritesTheLineAndACrLf)
{
    memfile m;
    {
        pwfile::tout f(m.fd());
        pwfile::putline(f, "alice:x");
        pwfile::putline(f, "");
        pwfile::putline(f, std::string("a\0b", 3));
        ASSERT_TRUE(f.flush());
    }
    // 9 + 2 + 5 = 16 bytes; the length is given because the NUL would otherwise cut the literal
    // short.
    EXPECT_EQ(m.bytes(), std::string("alice:x\r\n\r\na\0b\r\n", 16));
}

// What getline and putline make of raw bytes, line by line.
std::string line_by_line(const std::string& raw)
{
    memfile in(raw);
    memfile out;
    pwfile::tin f(in.fd());
    pwfile::tout t(out.fd());
    std::string s;
    pwfile::lineend end;
    do {
        end = pwfile::getline(s, f);
        // A tail without a line end is still written as a full line, so "a:1\nb:2" gives
        // "a:1\r\nb:2\r\n"; an empty tail adds nothing.
        if (end == pwfile::lineend::ended || !s.empty())
            pwfile::putline(t, s);
    } while (end == pwfile::lineend::ended);
    EXPECT_TRUE(t.flush());
    return out.bytes();
}

TEST(CopyLines, CarriesLinesExactlyAsGetlineAndPutlineDo)
{
    const std::string cases[] = {
        "",
        "a:1\r\nb:2\r\n",
        "a:1\nb:2",
        "a\r\r\nb\r\r\r\nc\r",
        "x\x04y\x04\x04",
        "\r\n\r\n\n\n",
        "a\x1a\r\nb\x1a",
        "a\rb\r\x04c\r\x1a",
        "\r",
        std::string("n\0l\r\n\t\x7f\xff\r\n", 10),
        std::string(100, 'z') + "\r\n" + std::string(3, '\r') + "\n",
    };
    for (const auto& raw : cases)
        for (std::size_t size : {1, 2, 3, 7, 8, 9, 65536}) {
            memfile in(raw);
            memfile out;
            {
                pwfile::tin f(in.fd(), size);
                pwfile::tout t(out.fd(), size);
                ASSERT_TRUE(pwfile::copylines(f, t));
                ASSERT_TRUE(t.flush());
            }
            EXPECT_EQ(out.bytes(), line_by_line(raw))
                << "buffer size " << size << ", input " << raw;
        }
}

TEST(CopyLines, ReportsAReadError)
{
    int d = open("/", O_RDONLY | O_DIRECTORY);
    memfile out;
    pwfile::tin f(d);
    pwfile::tout t(out.fd());
    EXPECT_FALSE(pwfile::copylines(f, t));
    close(d);
}

// The first line start at or after from whose key is key, a line at a time.
std::size_t findkey_model(const std::string& v, std::size_t from, const std::string& key)
{
    // v must end with LF: at then reaches v.size() after the last line, whereas a failed find
    // would wrap npos + 1 to 0.
    for (std::size_t at = from; at < v.size(); at = v.find('\n', at) + 1) {
        std::string_view line(v.data() + at, v.find('\n', at) - at);
        if (line.ends_with('\r'))
            line.remove_suffix(1); // its CR LF
        if (line.substr(0, pwfile::key_end(line)) == key)
            return at;
    }
    return std::string::npos;
}

TEST(FindKey, FindsOnlyAWholeKeyAtALineStart)
{
    // Keys that share the name's first, middle or last bytes, or hold it
    // whole but longer, or have it after the line start; lines long and
    // short so the name falls at every place of the 32 looked at a round.
    std::mt19937 rng(4242);
    const std::vector<std::string> names = {"u", "ab", "user500000", "bob",
                                            "x1234567890123456789z"};
    for (int round = 0; round < 3000; ++round) {
        const std::string& name = names[rng() % names.size()];
        // For "ab" these are "ab0", "0ab", "a", "ab" and "bb"; only index 3 is a match.
        std::vector<std::string> keys = {name + "0", "0" + name, name.substr(0, name.size() - 1),
                                         name, std::string(name.size(), name[name.size() / 2])};
        std::string v;
        std::size_t lines = 1 + rng() % 12;
        for (std::size_t i = 0; i < lines; ++i) {
            unsigned r = rng() % 10;
            // Six lines in ten draw from keys: index 0 a quarter of the time, else 1 to 4 evenly.
            // The name itself thus comes up in about one line in nine, so rounds with no match,
            // one or several all occur.
            std::string key = r < 6 ? keys[rng() % 4 == 0 ? 0 : 1 + rng() % 4] : "zz" + name;
            if (r == 6)
                key = "";
            v += key + (rng() % 4 ? ":" + std::string(rng() % 40, 'h') : "") +
                 (rng() % 2 ? "\r\n" : "\n");
        }
        // Starting from each line in turn also covers searches that begin on a match or past the
        // last one.
        for (std::size_t from = 0; from < v.size(); from = v.find('\n', from) + 1)
            ASSERT_EQ(pwfile::findkey(v, from, name), findkey_model(v, from, name))
                << round << " " << name << " in " << v;
    }
}

} // namespace
