#include "memfile.h"
#include "platform/checksum.h"
#include "pwfile/textio.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using harness::memfile;
using pwfile::tin;
using pwfile::tout;

namespace {

// Everything tin delivers for these bytes, read byte by byte through a
// buffer of the given size.
std::string delivered(const std::string& raw, std::size_t bufsize)
{
    memfile m(raw);
    tin f(m.fd(), bufsize);
    std::string s;
    for (int c; (c = f.get()) >= 0;)
        s.push_back(static_cast<char>(c));
    EXPECT_EQ(f.error(), 0);
    return s;
}

struct readcase {
    const char* name;
    std::string raw;
    std::string text;
};

void PrintTo(const readcase& c, std::ostream* os)
{
    *os << c.name;
}

const readcase readcases[] = {
    {"plain", "ab\ncd\n", "ab\ncd\n"},
    {"crlf_is_one_lf", "ab\r\ncd\r\n", "ab\ncd\n"},
    {"lone_cr_kept", "a\rb\n", "a\rb\n"},
    {"cr_cr_lf", "a\r\r\nb", "a\r\nb"},
    {"cr_at_end_kept", "ab\r", "ab\r"},
    {"final_1a_dropped", "ab\n\x1a", "ab\n"},
    {"inner_1a_kept",
     "a\x1a"
     "b\x1a\x1a",
     std::string("a\x1a"
                 "b\x1a",
                 4)},
    {"only_1a", "\x1a", ""},
    {"cr_then_final_1a", "a\r\x1a", "a\r"},
    {"eot_and_nul_pass", std::string("a\x04\0b", 4), std::string("a\x04\0b", 4)},
    {"empty", "", ""},
};

class TextRead : public ::testing::TestWithParam<readcase> {};

TEST_P(TextRead, DeliversTextModeBytesWhateverTheBufferSize)
{
    const readcase& c = GetParam();
    // Sizes 1 to 3 put every CR and 0x1A at a buffer boundary at least once.
    for (std::size_t size : {1, 2, 3, 65536})
        EXPECT_EQ(delivered(c.raw, size), c.text) << "buffer size " << size;
}

INSTANTIATE_TEST_SUITE_P(Cases, TextRead, ::testing::ValuesIn(readcases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(TextRead, PlainStopsAtEveryByteThatTextModeOrLinesTreatApart)
{
    memfile m(std::string("abc\x04"
                          "d\re\x1a"
                          "f\ng",
                          11));
    tin f(m.fd());
    std::string s;
    ASSERT_TRUE(f.plain(s));
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(f.get(), 0x04);
    ASSERT_TRUE(f.plain(s));
    EXPECT_EQ(s, "abcd");
    EXPECT_EQ(f.get(), '\r');
    ASSERT_TRUE(f.plain(s));
    EXPECT_EQ(f.get(), 0x1a);
    ASSERT_TRUE(f.plain(s));
    EXPECT_EQ(s, "abcdef");
    EXPECT_EQ(f.get(), '\n');
    ASSERT_TRUE(f.plain(s));
    EXPECT_EQ(s, "abcdefg");
    EXPECT_FALSE(f.plain(s));
    EXPECT_EQ(f.error(), 0);
}

TEST(TextRead, ReadErrorIsToldApartFromTheEnd)
{
    int d = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(d, 0);
    tin f(d);
    EXPECT_EQ(f.get(), -1);
    EXPECT_EQ(f.error(), EISDIR);
    // Not taken for the end: asked again, the stream reads no further.
    EXPECT_EQ(f.get(), -1);
    EXPECT_EQ(f.error(), EISDIR);
    close(d);
}

TEST(TextRead, ReadingOnlyTheDataStopsAtTheFirstHole)
{
    // A file's data, its holes (a page at least, where tmpfs maps them), and
    // what a read of its data only delivers, through buffers of 1 byte to
    // many pages: nothing of a hole, and the stop told from the end.
    constexpr off_t page = 4096;
    const std::string head(page, 'a');
    struct piece {
        off_t at;
        std::string bytes;
    };
    struct {
        const char* name;
        std::vector<piece> data;
        off_t size;
        std::string read;
        bool holed;
    } cases[] = {
        {"no hole",
         {{0, std::string(3 * page + 5, 'x')}},
         3 * page + 5,
         std::string(3 * page + 5, 'x'),
         false},
        {"a hole at the end", {{0, head}}, 256 * page, head, true},
        {"a hole in the middle", {{0, head}, {17 * page, "z:1\n"}}, 17 * page + 4, head, true},
        {"nothing but a hole", {}, 256 * page, "", true},
        {"empty", {}, 0, "", false},
    };
    for (const auto& c : cases) {
        for (std::size_t buf : {std::size_t{1}, std::size_t{1000}, tin::default_buffer}) {
            memfile m;
            for (const piece& p : c.data)
                ASSERT_EQ(pwrite(m.fd(), p.bytes.data(), p.bytes.size(), p.at),
                          static_cast<ssize_t>(p.bytes.size()));
            ASSERT_EQ(ftruncate(m.fd(), c.size), 0);
            tin f(m.fd(), buf);
            f.data_only();
            std::string got;
            for (int ch; (ch = f.get()) >= 0;)
                got.push_back(static_cast<char>(ch));
            std::string what = std::string(c.name) + ", a buffer of " + std::to_string(buf);
            EXPECT_EQ(got, c.read) << what;
            EXPECT_EQ(f.holed(), c.holed) << what;
            EXPECT_EQ(f.error() != 0, c.holed) << what;
        }
    }
    // A pipe has no map: read to its end.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "a:1\n", 4), 4);
    close(p[1]);
    tin f(p[0]);
    f.data_only();
    std::string got;
    for (int ch; (ch = f.get()) >= 0;)
        got.push_back(static_cast<char>(ch));
    EXPECT_EQ(got, "a:1\n");
    EXPECT_FALSE(f.holed());
    EXPECT_EQ(f.error(), 0);
    close(p[0]);
}

TEST(TextWrite, EveryLfGoesOutAsCrLf)
{
    for (std::size_t size : {1, 2, 5, 65536}) {
        memfile m;
        {
            tout f(m.fd(), size);
            f.write("ab\ncd");
            f.put('\n');
            f.put('x');
            f.write(std::string("\n\n\r\0", 4));
            ASSERT_TRUE(f.flush());
        }
        EXPECT_EQ(m.bytes(), std::string("ab\r\ncd\r\nx\r\n\r\n\r\0", 15))
            << "buffer size " << size;
    }
}

TEST(TextWrite, CleanLinesGoOutWithEveryBareLfMadeCrLf)
{
    // Lines of any length ending in LF or CR LF, bare LFs first in a
    // 64-byte block, at its end, and runs of empty lines; written in one
    // piece or in two, through buffers too small for wide copies and large
    // ones.
    std::mt19937 rng(20261224);
    for (int round = 0; round < 4000; ++round) {
        std::string lines;
        std::size_t n = rng() % 600;
        while (lines.size() < n) {
            std::size_t len = rng() % 4 == 0 ? rng() % 130 : rng() % 30;
            lines.append(len, static_cast<char>('a' + rng() % 26));
            lines += rng() % 3 == 0 ? "\r\n" : "\n";
        }
        std::string want;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == '\n' && (i == 0 || lines[i - 1] != '\r'))
                want += '\r';
            want += lines[i];
        }
        // A cut between two lines.
        std::size_t cut = lines.empty() ? 0 : lines.find('\n', rng() % lines.size()) + 1;
        for (std::size_t size : {std::size_t{1}, std::size_t{129}, std::size_t{300},
                                 std::size_t{4096}, tout::default_buffer}) {
            memfile m;
            {
                tout f(m.fd(), size);
                std::string_view v(lines);
                if (round % 2) {
                    f.crlf(v);
                } else {
                    f.crlf(v.substr(0, cut));
                    f.crlf(v.substr(cut));
                }
                ASSERT_TRUE(f.flush());
            }
            ASSERT_EQ(m.bytes(), want) << "round " << round << ", buffer " << size;
        }
    }
}

TEST(TextWrite, LinesMadeCrLfGoOutInWholeBuffers)
{
    // Each write a message of its own, its size seen by the reader: every
    // write but the last is the whole buffer, so that a file on disk is
    // written in whole blocks, as the plain copy writes it.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::string lines;
    for (int i = 0; lines.size() < 30000; ++i)
        lines += "user" + std::to_string(i) + ":hash\n";
    {
        tout f(sv[0], 4096);
        f.crlf(lines);
        ASSERT_TRUE(f.flush());
    }
    close(sv[0]);
    std::vector<std::size_t> sizes;
    char buf[8192];
    for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, 0)) > 0;)
        sizes.push_back(static_cast<std::size_t>(n));
    close(sv[1]);
    ASSERT_GT(sizes.size(), 2u);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], 4096u) << "write " << i;
}

TEST(TextWrite, InBlocksEveryWriteButTheLastEndsOnABlockAndNothingIsLostOrMoved)
{
    // Runs given as they lie (large ones go out without a copy) mixed with
    // small pieces: on anything but tmpfs each write ends on a multiple of
    // the buffer's size in the file, and the bytes and their sum are those
    // given, in order.
    struct piece {
        std::size_t size;
        bool raw;
    };
    const std::vector<std::vector<piece>> cases = {
        {{20000, true}, {10, false}, {70000, true}, {3, false}, {16384, true}},
        {{4096, true}, {4096, true}, {4096, true}},
        {{100, false}, {100000, true}},
        {{16384, true}, {16385, true}, {1, false}, {65535, true}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        std::string want;
        platform::checksum sum;
        std::thread reader;
        std::vector<std::size_t> sizes;
        std::string got;
        reader = std::thread([&] {
            std::vector<char> buf(1 << 20);
            for (ssize_t n; (n = recv(sv[1], buf.data(), buf.size(), 0)) > 0;) {
                sizes.push_back(static_cast<std::size_t>(n));
                got.append(buf.data(), static_cast<std::size_t>(n));
            }
        });
        {
            tout f(sv[0], 8192);
            f.write_in_blocks();
            f.sum_into(&sum);
            char next = 'a';
            for (const piece& p : cases[c]) {
                std::string bytes(p.size, next);
                next = next == 'z' ? 'a' : static_cast<char>(next + 1);
                want += bytes;
                if (p.raw)
                    f.rawwrite(bytes);
                else
                    f.write(bytes);
            }
            EXPECT_TRUE(f.flush()) << "case " << c;
        }
        shutdown(sv[0], SHUT_WR);
        reader.join();
        close(sv[0]);
        close(sv[1]);
        EXPECT_TRUE(got == want) << "case " << c << ": " << got.size() << " bytes of "
                                 << want.size();
        EXPECT_EQ(sum.bytes(), static_cast<off_t>(want.size())) << "case " << c;
        platform::checksum whole;
        whole.add(want.data(), want.size());
        EXPECT_EQ(sum.hex(), whole.hex()) << "case " << c;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
            at += sizes[i];
            EXPECT_EQ(at % 8192, 0u) << "case " << c << ", write " << i << " ends at " << at;
        }
    }
}

TEST(TextWrite, FailedWriteIsReportedAndSticks)
{
    int d = open("/dev/full", O_WRONLY);
    ASSERT_GE(d, 0);
    tout f(d, 4);
    f.write("more than four bytes");
    EXPECT_FALSE(f.flush());
    EXPECT_EQ(f.error(), ENOSPC);
    EXPECT_FALSE(f.flush());
    close(d);
}

} // namespace

namespace {

TEST(TextIn, LinesAreTheWholeCleanLinesBufferedFromHere)
{
    const std::string x32(32, 'x'); // past one vector block
    struct {
        std::string raw;
        std::string want;
        bool bare;
    } cases[] = {
        {"a:1\r\nb:2\r\n", "a:1\r\nb:2\r\n", false},
        {"a:1\nb:2\r\n", "a:1\nb:2\r\n", true},
        {"\n", "\n", true},
        {"a:1\r\nb", "a:1\r\n", false},         // a line not ended yet
        {"a:1\r\nb\rc\r\n", "a:1\r\n", false},  // a lone CR
        {"a:1\r\nb\x04\r\n", "a:1\r\n", false}, // 0x04 ends a line of its own
        {"a\x1a\nb\n", "", false},              // 0x1A may be the last byte
        {"a:1\r", "", false},                   // CR LF not whole yet
        {x32 + "\r\n" + x32 + "\n" + x32 + "\r", x32 + "\r\n" + x32 + "\n", true},
        {x32 + x32 + "\r\n" + x32 + "\rz\n", x32 + x32 + "\r\n", false},
        {x32 + "\r\n" + x32 + "\x04\n", x32 + "\r\n", false},
        {std::string(15, 'y') + "\r\n" + x32 + "\n", std::string(15, 'y') + "\r\n" + x32 + "\n",
         true},
        // Across the 64-byte blocks: a CR LF pair split by a block's end, a
        // bare LF first in a block, a lone CR in the second block.
        {std::string(63, 'z') + "\r\n" + x32 + x32 + "\r\n",
         std::string(63, 'z') + "\r\n" + x32 + x32 + "\r\n", false},
        {std::string(63, 'z') + "\r\n" + x32 + x32 + "\n" + x32 + x32,
         std::string(63, 'z') + "\r\n" + x32 + x32 + "\n", true},
        {std::string(64, 'z') + "\n" + x32 + x32 + "\r\n",
         std::string(64, 'z') + "\n" + x32 + x32 + "\r\n", true},
        {std::string(70, 'z') + "\r\n" + x32 + "\r" + x32 + x32 + "\n",
         std::string(70, 'z') + "\r\n", false},
        {std::string(70, 'z') + "\r\n" + x32 + "\x1a" + x32 + x32 + "\n",
         std::string(70, 'z') + "\r\n", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        memfile m(c.raw);
        tin f(m.fd());
        bool bare = false;
        std::string got(f.lines(bare));
        EXPECT_EQ(got, c.want) << c.raw;
        if (!c.want.empty()) {
            EXPECT_EQ(bare, c.bare) << c.raw;
        }
        // Not consumed: the same bytes come next.
        std::string again(f.lines(bare));
        EXPECT_EQ(again, got);
    }
}

// The whole clean lines at the start of raw, found a byte at a time; bare
// if one of them ends in an LF without a CR.
std::string clean_model(const std::string& raw, bool& bare)
{
    std::size_t last = 0;
    bool anybare = false;
    bare = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == 0x04 || c == 0x1a || (c == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')))
            break;
        if (c == '\n') {
            anybare = anybare || i == 0 || raw[i - 1] != '\r';
            last = i + 1;
            bare = anybare;
        }
    }
    return raw.substr(0, last);
}

TEST(TextIn, LinesAgreeWithTheByteRulesAcrossBlocks)
{
    // Mostly plain bytes and CR LF pairs, with the odd byte that stops the
    // clean part, placed anywhere in several 64-byte blocks; every other
    // round rarer, so that whole 256-byte stretches are clean before it.
    std::mt19937 rng(20261222);
    const char odd[] = {'\n', '\r', 0x04, 0x1a};
    for (int round = 0; round < 20000; ++round) {
        std::string raw;
        std::size_t n = rng() % (round % 2 ? 400 : 1500);
        while (raw.size() < n) {
            unsigned r = rng() % (round % 2 ? 64 : 2048);
            if (r < 4)
                raw += "\r\n";
            else if (r == 4)
                raw += odd[rng() % 4];
            else
                raw += static_cast<char>('a' + r % 26);
        }
        bool want_bare = false;
        std::string want = clean_model(raw, want_bare);
        memfile m(raw);
        tin f(m.fd(), raw.size() + 1);
        bool bare = true;
        std::string got(f.lines(bare));
        ASSERT_EQ(got, want) << round;
        ASSERT_EQ(bare, want_bare) << round;
    }
}

} // namespace
