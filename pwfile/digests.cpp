/*
 * Makes MD5-crypt strings and SHA-1 digests, and turns bytes into base64 text and back. The
 * functions keep no state between calls. sha1 returns raw bytes, which base64 can make printable
 * and unbase64 recover, while md5crypt writes its own text through put, in the salt alphabet and
 * with the low bits first.
 */
#include "pwfile/digests.h"

#include "pwfile/entry.h"

#include <algorithm>
#include <cstring>
#include <md5.h>
#include <sha1.h>

namespace pwfile {

namespace {

const unsigned char* bytes(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

void add(MD5_CTX& c, std::string_view s)
{
    MD5Update(&c, bytes(s), s.size());
}

// Three digest bytes as four characters of the salt alphabet, low bits first.
void put(std::string& out, unsigned a, unsigned b, unsigned c, int n)
{
    // With n = 4 all 24 bits go out; with n = 2 just the low twelve, enough when a and b are 0.
    unsigned long v = (static_cast<unsigned long>(a) << 16) | (b << 8) | c;
    for (int i = 0; i < n; ++i, v >>= 6)
        out.push_back(static_cast<char>(itoa64[v & 0x3f]));
}

constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string md5crypt(std::string_view pw, std::string_view magic, std::string_view salt)
{
    // The cut at '$' comes first, so a salt with the rest of an entry behind it can be passed.
    salt = salt.substr(0, salt.find('$')).substr(0, 8);
    unsigned char final[16];
    MD5_CTX alt;
    MD5Init(&alt);
    add(alt, pw);
    add(alt, salt);
    add(alt, pw);
    MD5Final(final, &alt);

    MD5_CTX ctx;
    MD5Init(&ctx);
    add(ctx, pw);
    add(ctx, magic);
    add(ctx, salt);
    // A password of 20 bytes takes 16 bytes of the first digest, then 4.
    for (std::size_t left = pw.size(); left > 0; left -= std::min<std::size_t>(left, 16))
        MD5Update(&ctx, final, std::min<std::size_t>(left, 16));
    // One byte for each bit of the length: a zero for a 1, the password's
    // first character for a 0.
    const unsigned char zero = 0;
    // A length of 5 (binary 101) feeds zero, first character, zero. An empty password skips the
    // loop, so its first character is not read.
    for (std::size_t i = pw.size(); i; i >>= 1)
        MD5Update(&ctx, (i & 1) ? &zero : bytes(pw), 1);
    MD5Final(final, &ctx);

    // Each round hashes the digest of the one before. Round 0 takes digest, password; round 1
    // takes password, salt, password, digest.
    for (int i = 0; i < 1000; ++i) {
        MD5_CTX round;
        MD5Init(&round);
        if (i & 1)
            add(round, pw);
        else
            MD5Update(&round, final, 16);
        if (i % 3)
            add(round, salt);
        if (i % 7)
            add(round, pw);
        if (i & 1)
            MD5Update(&round, final, 16);
        else
            add(round, pw);
        MD5Final(final, &round);
    }

    std::string out;
    out.reserve(magic.size() + salt.size() + 23);
    out.append(magic).append(salt).push_back('$');
    put(out, final[0], final[6], final[12], 4);
    put(out, final[1], final[7], final[13], 4);
    put(out, final[2], final[8], final[14], 4);
    put(out, final[3], final[9], final[15], 4);
    // Byte 5 stands where the pattern would want a byte 16; byte 11 is left for the last two
    // characters.
    put(out, final[4], final[10], final[5], 4);
    put(out, 0, 0, final[11], 2);
    explicit_bzero(final, sizeof final);
    return out;
}

std::string base64(std::string_view in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        // A lone last byte 0x4d becomes 0x4d0000 and gives "TQ==".
        out.push_back(b64[(v >> 18) & 63]);
        out.push_back(b64[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? b64[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < in.size() ? b64[v & 63] : '=');
    }
    return out;
}

bool unbase64(std::string_view text, std::string& out)
{
    out.clear();
    if (text.size() % 4)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // strchr would find the NUL that ends b64, so a NUL in the text is ruled out first.
            const char* at = c ? std::strchr(b64, c) : nullptr;
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            // Nothing but padding may follow padding: "TQ=A" fails. out keeps what earlier groups
            // gave.
            if (!at || pad)
                return false;
            v = (v << 6) | static_cast<unsigned>(at - b64);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2)
            out.push_back(static_cast<char>((v >> 8) & 0xff));
        if (pad < 1)
            out.push_back(static_cast<char>(v & 0xff));
    }
    return true;
}

std::string sha1(std::string_view a, std::string_view b)
{
    SHA1_CTX c;
    SHA1Init(&c);
    SHA1Update(&c, bytes(a), a.size());
    SHA1Update(&c, bytes(b), b.size());
    unsigned char d[SHA1_DIGEST_LENGTH];
    SHA1Final(d, &c);
    std::string out(reinterpret_cast<char*>(d), sizeof d);
    explicit_bzero(d, sizeof d);
    return out;
}

} // namespace pwfile
