// The table of user names and the scan for lines whose key is one of them,
// against a model that takes each line's key by the format's rules.
#include "pwfile/format.h"
#include "pwfile/keys.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sizes run from 1 to 300 bytes, one name starts with a colon and one ends in a zero byte. The
// place found for a name must be its turn in the order of adding.
TEST(KeyTable, EachNameOnceFoundByItsPlace)
{
    std::vector<std::string> names = {"bob",
                                      "alice",
                                      "a",
                                      std::string(16, 'x'),
                                      std::string(17, 'x'),
                                      std::string(300, 'y'),
                                      ":odd",
                                      std::string("ab\0", 3),
                                      "ab",
                                      std::string(33, 'x')};
    pwfile::keytable t(names.size() + 2);
    for (const std::string& n : names)
        EXPECT_TRUE(t.add(n)) << n;
    // A name already present is refused and must leave the table as it was: the size stays 10 and
    // the places checked below do not shift.
    EXPECT_FALSE(t.add("bob"));
    EXPECT_FALSE(t.add(names[4]));
    EXPECT_EQ(t.size(), names.size());
    EXPECT_EQ(t.longest(), 300u);
    // The zero byte counts, so this three-byte name and "ab" are separate entries; it is refused
    // only because it was added before.
    EXPECT_FALSE(t.add(std::string("ab\0", 3)));
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(t.find(names[i]), i) << names[i];
    for (const std::string& miss : std::vector<std::string>{
             "", "bo", "bobb", "Bob", std::string(15, 'x'), std::string(18, 'x'),
             std::string("a\0", 2), std::string(299, 'y') + "z"})
        EXPECT_EQ(t.find(miss), pwfile::keytable::npos) << miss;
    pwfile::keytable one(1);
    EXPECT_TRUE(one.add("solo"));
    EXPECT_EQ(one.find("solo"), 0u);
    EXPECT_EQ(one.find("sol"), pwfile::keytable::npos);
}

TEST(KeyTable, FilledToItsMostEveryLookUpEnds)
{
    // Exactly `most` names, at sizes about each power of two: a key that is
    // none of them ends its walk at a free slot. Looked up in a child, so that
    // a walk that never ends fails the test in seconds.
    auto lookups = [] {
        alarm(10);
        std::vector<std::size_t> sizes = {128, 1024, 4096};
        for (std::size_t most = 1; most <= 70; ++most)
            sizes.push_back(most);
        for (std::size_t most : sizes) {
            pwfile::keytable t(most);
            for (std::size_t i = 0; i < most; ++i)
                if (!t.add("name" + std::to_string(i)))
                    _exit(1);
            for (std::size_t i = 0; i < most; ++i)
                if (t.find("name" + std::to_string(i)) != i)
                    _exit(2);
            for (std::size_t j = 0; j < 20000; ++j)
                if (t.find("miss" + std::to_string(j)) != pwfile::keytable::npos)
                    _exit(3);
        }
        _exit(0);
    };
    EXPECT_EXIT(lookups(), testing::ExitedWithCode(0), "");
}

// The key of the clean line at `at` by the format's own rules, and whether
// it is compared at all (only an entry's is).
bool model_key(const std::string& v, std::size_t at, std::string& key)
{
    std::string_view line(v.data() + at, v.find('\n', at) - at);
    if (line.ends_with('\r'))
        line.remove_suffix(1); // its CR LF
    key = line.substr(0, pwfile::key_end(line));
    return pwfile::is_entry(line);
}

TEST(KeyTable, TheScanFindsEveryLineWhoseKeyIsANameAsTheModelDoes)
{
    std::mt19937 rng(7);
    const std::vector<std::string> pool = {"u1",
                                           "user22",
                                           "x",
                                           "",
                                           "#c",
                                           "long" + std::string(20, 'n'),
                                           std::string(16, 'k'),
                                           std::string(15, 'k'),
                                           "a:b"};
    for (int round = 0; round < 300; ++round) {
        // Clean lines: each ends in LF or CR LF; keys from the pool, some
        // with more after them, some lines longer than a vector.
        std::string v;
        std::size_t lines = rng() % 40 + 1;
        for (std::size_t i = 0; i < lines; ++i) {
            v += pool[rng() % pool.size()];
            switch (rng() % 4) {
            case 0:
                v += ":hash";
                break;
            case 1:
                v += ":" + std::string(rng() % 70, 'h');
                break;
            default:
                break;
            }
            v += rng() % 2 ? "\r\n" : "\n";
        }
        pwfile::keytable t(4);
        std::vector<std::string> names = {"u1", "x", std::string(16, 'k'),
                                          "long" + std::string(20, 'n')};
        // The bound, 1 to 4, is drawn again before each pass: the first name always goes in, the
        // fourth only if three draws allow it, and i never runs past names.
        for (std::size_t i = 0; i < rng() % 4 + 1; ++i)
            t.add(names[i]);
        std::vector<std::pair<std::size_t, std::size_t>> want;
        for (std::size_t at = 0; at < v.size(); at = v.find('\n', at) + 1) {
            std::string key;
            if (!model_key(v, at, key))
                continue;
            // The lookup is the table's own, so what the model checks independently is where lines
            // start and where their keys stop.
            std::size_t which = t.find(key);
            if (which != pwfile::keytable::npos)
                want.emplace_back(at, which);
        }
        std::vector<std::pair<std::size_t, std::size_t>> got;
        std::size_t end = 0;
        std::size_t which = 0;
        // Each call resumes one past the LF left in end; after the last line that is v.size(),
        // where the scan must answer npos.
        for (std::size_t at = 0;
             (at = pwfile::next_key_line(v, at, t, end, which)) != std::string::npos;
             at = end + 1) {
            EXPECT_EQ(end, v.find('\n', at)) << "round " << round << " at " << at;
            got.emplace_back(at, which);
        }
        // Comparing ordered pairs catches a missed line, an extra one and a right line credited to
        // the wrong name.
        EXPECT_EQ(got, want) << "round " << round << ":\n" << v;
    }
}

} // namespace
