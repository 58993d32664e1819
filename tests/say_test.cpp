/*
 * Feeds byte strings to transaction::shown and compares the printable text that comes back.
 * Control characters and bytes that form no valid UTF-8 must each turn into \x and two capital hex
 * digits, while valid printable text passes unchanged.
 */
#include "transaction/say.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Shown, ControlBytesAndWhatIsNoUtf8AreEscapedPrintableTextIsNot)
{
    // Literals such as "a\x9b" "1m" are split because the 1 would be read as another hex digit. A
    // backslash passes as it is, so the result is meant for reading, not for turning back into
    // bytes.
    struct {
        const char* what;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"plain", "bob-1.x@site", "bob-1.x@site"},
        {"a backslash as it is", "dom\\bob", "dom\\bob"},
        {"a window title", "\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
        {"a screen clear", "\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H"},
        {"a clipboard write", "\x1b]52;c;ZWNobw==\x1b\\", "\\x1B]52;c;ZWNobw==\\x1B\\"},
        {"tab, CR, NUL", std::string("a\tb\rc\0d", 7), "a\\x09b\\x0Dc\\x00d"},
        {"DEL", "a\x7f", "a\\x7F"},
        {"C1 as UTF-8",
         "a\xc2\x9b"
         "1m",
         "a\\xC2\\x9B1m"},
        {"C1 as a raw byte",
         "a\x9b"
         "1m",
         "a\\x9B1m"},
        {"UTF-8 of 2, 3 and 4 bytes", "j\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x94\x91",
         "j\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"the last C1", "a\xc2\x9f", "a\\xC2\\x9F"},
        {"the first character past C1", "\xc2\xa0", "\xc2\xa0"},
        {"Latin-1", "j\xfcrgen", "j\\xFCrgen"},
        {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
        {"an overlong of 3 bytes", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
        {"an overlong of 4 bytes", "\xf0\x8f\xbf\xbf", "\\xF0\\x8F\\xBF\\xBF"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"cut short at the end", "ab\xe2\x82", "ab\\xE2\\x82"},
        {"a lead byte before ASCII", "\xe2x", "\\xE2x"},
        {"a lead byte of two before ASCII", "\xc3xy", "\\xC3xy"},
        {"a lead byte past U+10FFFF's", "\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transaction::shown(c.bytes), c.shown) << c.what;
    // A key is a view into its line: a sequence its end cuts short is
    // escaped though the line's next bytes would complete it.
    std::string_view line = "ab\xe2\x82\xac:x";
    // The four bytes kept are a, b, E2 and 82. Reading past the view's end would find AC and let a
    // euro sign through.
    EXPECT_EQ(transaction::shown(line.substr(0, 4)), "ab\\xE2\\x82");
}

} // namespace
