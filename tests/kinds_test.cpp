// The kinds of hash a field holds, and the ones checked here rather than by
// libcrypt: known answers, the MD5-crypt against libcrypt's own, malformed
// fields of each kind.
#include "pwfile/digests.h"
#include "pwfile/kinds.h"
#include "pwfile/methods.h"
#include "pwfile/verify.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(Kinds, EachFieldIsNamedWithItsCost)
{
    crypt_data cd{};
    struct {
        std::string field;
        std::string name;
        unsigned long cost;
        bool fast;
    } cases[] = {
        {crypt_rn("pw", "ab", &cd, sizeof cd), "des", 0, true},
        {crypt_rn("pw", "$1$saltsalt", &cd, sizeof cd), "md5", 0, true},
        {"$apr1$saltsalt$S.4SHjbjuljtTxlMAnDS//", "apr1", 0, true},
        {crypt_rn("pw", "$5$salt", &cd, sizeof cd), "sha256", 5000, false},
        {crypt_rn("pw", "$6$rounds=1200$salt", &cd, sizeof cd), "sha512", 1200, false},
        {crypt_rn("pw", "$2y$04$abcdefghijklmnopqrstuu", &cd, sizeof cd), "bcrypt", 4, false},
        {"{SHA}0nofEXcSAJSXFLGvmfBIpBb11vQ=", "sha1", 0, true},
        {"{SSHA}jm4Z+kdsIJsKyCpyMvSNy4xEv3VTQUxUeQ==", "ssha", 0, true},
        {"{PLAIN}right", "plain", 0, true},
        {"*", "locked", 0, false},
        {"!$6$x$y", "locked", 0, false},
        {"", "empty", 0, false},
        {"$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$x", "unknown", 0, false},
        {"not a hash", "unknown", 0, false},
        // The kinds only libcrypt checks, which no -m makes.
        {crypt_rn("pw", "$gy$j9T$saltsaltsalt", &cd, sizeof cd), "gost-yescrypt", 0, false},
        {crypt_rn("pw", "$7$CU..../....saltsalt", &cd, sizeof cd), "scrypt", 0, false},
        {crypt_rn("pw", "$sha1$4$saltsaltsalt", &cd, sizeof cd), "sha1crypt", 0, false},
        {crypt_rn("pw", "$md5,rounds=1000$saltsalt$", &cd, sizeof cd), "sunmd5", 0, false},
        {crypt_rn("pw", "$3$", &cd, sizeof cd), "nt", 0, false},
        {crypt_rn("pw", "_J9..salt", &cd, sizeof cd), "bsdicrypt", 0, false},
        // Too short for a bcrypt's cost: another crypt kind; a traditional
        // salt without its hash.
        {"$2a$04$", "crypt", 0, false},
        {"ab", "unknown", 0, false},
    };
    for (const auto& c : cases) {
        pwfile::kind k = pwfile::kind_of(c.field);
        EXPECT_EQ(k.m->name, c.name) << c.field;
        EXPECT_EQ(k.cost, c.cost) << c.field;
        EXPECT_EQ(k.m->fast, c.fast) << c.field;
    }
    // yescrypt's cost read back from its parameters, as libcrypt makes them.
    for (unsigned long cost : {1UL, 5UL, 11UL}) {
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        ASSERT_NE(crypt_gensalt_rn("$y$", cost, nullptr, 0, setting, sizeof setting), nullptr);
        pwfile::kind k = pwfile::kind_of(crypt_rn("pw", setting, &cd, sizeof cd));
        EXPECT_STREQ(k.m->name, "yescrypt");
        EXPECT_EQ(k.cost, cost);
    }
}

TEST(Kinds, TheMd5CryptMadeHereIsLibcryptsOwnUnderItsMagic)
{
    // "$1$" is the same algorithm as "$apr1$": libcrypt checks this one.
    crypt_data cd{};
    for (const std::string& pw :
         {std::string(""), std::string("x"), std::string(15, 'a'), std::string(16, 'b'),
          std::string(17, 'c'), std::string(200, 'd'), std::string("p\xe4ssw\xf6rd")}) {
        for (std::string salt : {"", "a", "saltsalt", "saltsaltandmore"}) {
            std::string setting = "$1$" + salt;
            std::string want = crypt_rn(pw.c_str(), setting.c_str(), &cd, sizeof cd);
            EXPECT_EQ(pwfile::md5crypt(pw, "$1$", salt), want) << pw.size() << " " << salt;
        }
    }
}

TEST(Kinds, KnownAnswersAndMalformedFieldsOfTheKindsCheckedHere)
{
    using pwfile::verdict;
    struct {
        std::string field;
        std::string pw;
        verdict want;
    } cases[] = {
        // openssl passwd -apr1 -salt abcdefgh "" / "x" / "password" / a longer one
        {"$apr1$abcdefgh$L.PT565ESX4Tp2bqNs7Ie.", "", verdict::match},
        {"$apr1$abcdefgh$82JubPF2dQkt1tVfvLnXS.", "x", verdict::match},
        {"$apr1$abcdefgh$FBwExRW4dCc8aL.OvjpIE1", "password", verdict::match},
        {"$apr1$abcdefgh$PjERhLzS1CZ/COY646H9O0", "a much longer password with spaces and 123!",
         verdict::match},
        {"$apr1$abcdefgh$FBwExRW4dCc8aL.OvjpIE1", "Password", verdict::mismatch},
        // openssl dgst -sha1 -binary | base64, of "pw"; of "secret" then the salt "NaCl"
        {"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=", "pw", verdict::match},
        {"{SHA}GpHWL3ymc5liWkNopqtdSjuqYHM=", "pW", verdict::mismatch},
        {"{SSHA}dj2lH1ocucmj5OQsjP6mQrVx6FhOYUNs", "secret", verdict::match},
        {"{SSHA}dj2lH1ocucmj5OQsjP6mQrVx6FhOYUNs", "secreT", verdict::mismatch},
        {"{PLAIN}secret", "secret", verdict::match},
        {"{PLAIN}secret", "secret ", verdict::mismatch},
        {"{PLAIN}", "x", verdict::mismatch},
        // Malformed: short, bad base64, no salt, no hash. Never a match, never a crash.
        {"$apr1$", "", verdict::mismatch},
        {"$apr1$abcdefgh$", "x", verdict::mismatch},
        {"$apr1$abcdefgh", "x", verdict::mismatch},
        {"{SHA}", "", verdict::mismatch},
        {"{SHA}short", "pw", verdict::mismatch},
        {"{SHA}!!!!GpHWL3ymc5liWkNopqtdSjuq", "pw", verdict::mismatch},
        {"{SSHA}", "", verdict::mismatch},
        {"{SSHA}abc=", "x", verdict::mismatch},
        {"{SSHA}GpHWL3ymc5liWkNopqtdSjuqYHM=", "pw", verdict::mismatch}, // a digest, no salt
        {"{SSHA}====", "x", verdict::mismatch},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pwfile::verify_password(c.pw, c.field), c.want) << c.field << " " << c.pw;
}

TEST(Kinds, Base64RoundTripsAndRefusesWhatIsNone)
{
    std::string out;
    for (const std::string& b : {std::string(""), std::string("f"), std::string("fo"),
                                 std::string("foo"), std::string("\0\xff\x10", 3)}) {
        ASSERT_TRUE(pwfile::unbase64(pwfile::base64(b), out)) << b;
        EXPECT_EQ(out, b);
    }
    EXPECT_EQ(pwfile::base64("foob"), "Zm9vYg==");
    for (const char* bad : {"Zm9", "Zm9v!===", "=m9v", "Zm=v", "Zg==Zg=="})
        EXPECT_FALSE(pwfile::unbase64(bad, out)) << bad;
}

} // namespace

// A batch draws its salts' bytes at once and hands each hash its share: the
// salt made from them has the shape libcrypt gives one it draws itself,
// follows the bytes given, and the hash verifies.
TEST(Kinds, SaltsFromGivenBytesLookLikeTheLibrarysOwn)
{
    for (const char* name : {"des", "md5", "apr1", "sha256", "sha512", "bcrypt", "yescrypt"}) {
        const pwfile::method* m = pwfile::find_method(name);
        ASSERT_NE(m, nullptr) << name;
        pwfile::hashspace space;
        std::string own, a, b;
        ASSERT_EQ(pwfile::hash_password(*m, 0, "pw", own, space), pwfile::fault::none) << name;
        std::vector<unsigned char> bytes(m->salt_bytes, 0x5a);
        ASSERT_EQ(pwfile::hash_password(*m, 0, "pw", a, space, bytes), pwfile::fault::none) << name;
        bytes.back() ^= 0xff;
        bytes.front() ^= 0xff;
        ASSERT_EQ(pwfile::hash_password(*m, 0, "pw", b, space, bytes), pwfile::fault::none) << name;
        EXPECT_EQ(a.size(), own.size()) << name << ": " << a << " against " << own;
        EXPECT_EQ(a.rfind('$'), own.rfind('$')) << name << ": " << a << " against " << own;
        EXPECT_NE(a.substr(0, a.size() - 11), b.substr(0, b.size() - 11)) << name;
        EXPECT_EQ(pwfile::verify_password("pw", a), pwfile::verdict::match) << name;
        EXPECT_EQ(pwfile::verify_password("px", a), pwfile::verdict::mismatch) << name;
    }
}
