/*
 * Checks the password-entry code: the base-64 encoder, its alphabet, and whole user:hash lines.
 * The entry helper makes a line and splits it, and the AddPassword tests then verify the hash
 * through the harness. Salts vary with the clock, so expected hashes are recomputed from the salt
 * found in the result.
 */
#include "harness.h"
#include "pwfile/entry.h"

#include <ctime>
#include <gtest/gtest.h>

namespace {

TEST(To64, EncodesSixBitsACharacterLowestFirst)
{
    struct {
        long v;
        int n;
        std::string out;
    } cases[] = {
        {0, 2, ".."},  {63, 2, "z."}, {64, 2, "./"}, {4095, 2, "zz"}, {4096, 2, ".."},
        {-1, 2, "zz"}, {12, 1, "A"},  {38, 1, "a"},  {1, 3, "/.."},   {0x3ffff, 3, "zzz"},
    };
    for (const auto& c : cases) {
        // The filler shows an overrun: n is at most 3, so s[n] stays inside the array and must
        // still be '#'.
        char s[4] = {'#', '#', '#', '#'};
        pwfile::to64(s, c.v, c.n);
        EXPECT_EQ(std::string(s, c.n), c.out) << c.v;
        EXPECT_EQ(s[c.n], '#') << "wrote past " << c.n << " characters";
    }
}

TEST(Itoa64, IsTheSaltAlphabetInOrder)
{
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pwfile::itoa64)),
              "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

// The entry add_password makes, split into user and hash.
std::pair<std::string, std::string> entry(const std::string& user, const std::string& pw)
{
    std::string b;
    EXPECT_TRUE(pwfile::add_password(user, pw, b));
    EXPECT_EQ(b.find_first_of("\r\n"), std::string::npos);
    // The hash alphabet has no colon, so the last one ends the user name even if that name held
    // colons.
    auto colon = b.rfind(':');
    return {b.substr(0, colon), b.substr(colon + 1)};
}

TEST(AddPassword, WritesUserColonAndAHashOfThePassword)
{
    for (std::string pw : {"secret", "", "\xff\x80 binary", "x"}) {
        auto [u, h] = entry("bob", pw);
        EXPECT_EQ(u, "bob");
        ASSERT_EQ(h.size(), 13u);
        for (char c : h)
            EXPECT_NE(std::string(reinterpret_cast<const char*>(pwfile::itoa64)).find(c),
                      std::string::npos);
        EXPECT_TRUE(harness::hash_matches(pw, h)) << pw;
        // The extra character goes in front because one appended past the eighth would not change
        // the hash.
        EXPECT_FALSE(harness::hash_matches("x" + pw, h)) << pw;
    }
}

TEST(AddPassword, OnlyTheFirstEightCharactersCountAtAnyLength)
{
    const std::string eight = "abcdefgh";
    for (std::size_t len : {9, 600, 100000}) {
        std::string pw = eight + std::string(len - 8, 'q');
        auto [u, h] = entry("u", pw);
        EXPECT_EQ(h, harness::crypt_with_salt_of(eight, h)) << len;
    }
}

TEST(AddPassword, SaltComesFromTheCurrentSecond)
{
    // Two entries made within one second share the salt, and so, for the
    // same password, the hash.
    for (int tries = 0; tries < 5; ++tries) {
        std::time_t before = std::time(nullptr);
        auto a = entry("a", "pw");
        auto b = entry("b", "pw");
        // Equal readings before and after both calls prove that they ran in the same second.
        if (std::time(nullptr) != before)
            continue; // a second boundary fell between them
        EXPECT_EQ(a.second, b.second);
        return;
    }
    FAIL() << "never made two entries within one second";
}

} // namespace
