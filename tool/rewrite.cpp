#include "tool/rewrite.h"

#include "pwfile/lines.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tool {

namespace {

// Finds the edit of a key: one compare for one edit; for many, an open
// table probed with a quick hash, where most keys, which have no edit, stop
// at a bit of a small map.
class finder {
  public:
    explicit finder(std::vector<edit>& edits) : edits_(edits)
    {
        for (const edit& e : edits)
            longest_ = std::max(longest_, e.user.size());
        if (edits.size() < 2)
            return;
        std::size_t n = 1;
        while (n < 2 * edits.size())
            n *= 2;
        slots_.resize(n);
        mask_ = n - 1;
        // Some sixteen bits for each edit: few false hits, and a map no
        // larger than it must be stays in the nearest cache.
        int size = 9; // the map's bits, as a power of two
        while (size < 18 && (std::size_t{1} << size) < 16 * edits.size())
            ++size;
        seen_.resize(std::size_t{1} << (size - 6));
        shift_ = 64 - (size - 6);
        for (std::size_t k = 0; k < edits.size(); ++k) {
            std::uint64_t h = hash(edits[k].user);
            seen_[word(h)] |= bits(h);
            std::size_t i = h & mask_;
            while (slots_[i].at)
                i = (i + 1) & mask_;
            slots_[i] = {tag(h), static_cast<std::uint32_t>(k + 1)};
        }
    }
    // The longest user name: a longer key has no edit.
    std::size_t longest() const { return longest_; }

    edit* operator()(std::string_view key) const
    {
        if (edits_.size() == 1)
            return key == edits_[0].user ? &edits_[0] : nullptr;
        return find(key, hash(key));
    }
    // The same for a key of at most 16 bytes whose bytes, zero past its
    // end, are lo and hi (little-endian).
    edit* operator()(std::string_view key, std::uint64_t lo, std::uint64_t hi) const
    {
        if (edits_.size() == 1)
            return key == edits_[0].user ? &edits_[0] : nullptr;
        return find(key, mix(lo, hi, key.size()));
    }

  private:
    edit* find(std::string_view key, std::uint64_t h) const
    {
        // Most keys have no edit: two bits of a small map, in cache, say so.
        std::uint64_t b = bits(h);
        if ((seen_[word(h)] & b) != b)
            return nullptr;
        for (std::size_t i = h & mask_; slots_[i].at; i = (i + 1) & mask_)
            if (slots_[i].tag == tag(h) && edits_[slots_[i].at - 1].user == key)
                return &edits_[slots_[i].at - 1];
        return nullptr;
    }
    static std::uint64_t mix(std::uint64_t lo, std::uint64_t hi, std::size_t n)
    {
        std::uint64_t h = (lo ^ n) * 0x9e3779b97f4a7c15ULL ^ hi * 0xc2b2ae3d27d4eb4fULL;
        h ^= h >> 32;
        h *= 0xff51afd7ed558ccdULL;
        return h ^ (h >> 29);
    }
    static std::uint64_t hash(std::string_view k)
    {
        unsigned char b[16] = {};
        if (k.size() <= 16) {
            std::memcpy(b, k.data(), k.size());
        } else {
            // Longer keys, rare, folded into 16 bytes.
            for (std::size_t i = 0; i < k.size(); ++i)
                b[i % 16] = static_cast<unsigned char>(b[i % 16] * 31 + k[i]);
        }
        std::uint64_t lo;
        std::uint64_t hi;
        std::memcpy(&lo, b, 8);
        std::memcpy(&hi, b + 8, 8);
        return mix(lo, hi, k.size());
    }
    std::size_t word(std::uint64_t h) const { return h >> shift_; }
    // Two bits of one word for each key: some 0.7% of the keys without an
    // edit pass, an eighth of those that pass one bit, for one more shift.
    static std::uint64_t bits(std::uint64_t h)
    {
        return std::uint64_t{1} << (h >> 40 & 63) | std::uint64_t{1} << (h >> 46 & 63);
    }
    static std::uint32_t tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 16); }
    struct slot {
        std::uint32_t tag = 0;
        std::uint32_t at = 0; // the edit's index + 1; 0: free
    };
    std::vector<edit>& edits_;
    std::vector<slot> slots_;
    std::vector<std::uint64_t> seen_;
    std::size_t mask_ = 0;
    int shift_ = 0;
    std::size_t longest_ = 0;
};

} // namespace

namespace {

// What becomes of an entry line whose key has an edit.
enum class verdict { keep, drop, replace };

verdict judge(edit& e)
{
    if (++e.found > 1 && !e.entry.empty())
        return verdict::keep; // a second entry of a replaced user stays
    return e.entry.empty() ? verdict::drop : verdict::replace;
}

// The next line of clean lines v, from `from` on, whose key may have an
// edit: with one user, found by searching for the name; with many, by
// looking each key up. npos if none; else its start, its end (the LF) in
// end, and its edit in e.
std::size_t next_hit(std::string_view v, std::size_t from, const finder& find,
                     std::string_view sole_user, std::size_t& end, edit*& e)
{
    if (!sole_user.empty()) {
        std::size_t at = pwfile::findkey(v, from, sole_user);
        if (at != std::string_view::npos) {
            end = v.find('\n', at);
            e = find(sole_user);
        }
        return at;
    }
    const char* d = v.data();
    for (std::size_t at = from; at < v.size(); at = end + 1) {
        // The key ends at ":" or at the line end (a clean line's CR is the
        // start of its CR LF). Most lines are short: both ends are found in
        // the 32 bytes from the line's start at once.
        std::size_t k = at;
        end = std::string_view::npos;
#if defined(__SSE2__)
        if (v.size() - at >= 32) {
            const __m128i colon = _mm_set1_epi8(':');
            const __m128i lf = _mm_set1_epi8('\n');
            const __m128i cr = _mm_set1_epi8('\r');
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at + 16));
            auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, lf))) |
                       static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf))) << 16;
            auto stops = lfs |
                         static_cast<unsigned>(_mm_movemask_epi8(
                             _mm_or_si128(_mm_cmpeq_epi8(a, colon), _mm_cmpeq_epi8(a, cr)))) |
                         static_cast<unsigned>(_mm_movemask_epi8(
                             _mm_or_si128(_mm_cmpeq_epi8(b, colon), _mm_cmpeq_epi8(b, cr))))
                             << 16;
            if (stops)
                k = at + static_cast<std::size_t>(__builtin_ctz(stops));
            if (lfs)
                end = at + static_cast<std::size_t>(__builtin_ctz(lfs));
            else if (!stops)
                k = at + 32;
        }
#endif
        if (end == std::string_view::npos) {
            while (d[k] != ':' && d[k] != '\n' && d[k] != '\r')
                ++k;
            end = d[k] == '\n' ? k : v.find('\n', k);
        }
        if (k == at ? d[k] != ':' : d[at] == '#')
            continue; // empty lines and comments are never compared
#if defined(__SSE2__)
        if (k - at <= 16 && v.size() - at >= 32) {
            // The key's bytes are in the first vector looked at already.
            const __m128i places =
                _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
            __m128i in = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(k - at)), places);
            __m128i key = _mm_and_si128(a, in);
            auto lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(key));
            auto hi = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(key, key)));
            e = find(v.substr(at, k - at), lo, hi);
        } else
#endif
            e = find(v.substr(at, k - at));
        if (e)
            return at;
    }
    return std::string_view::npos;
}

} // namespace

bool rewrite(platform::tin& f, platform::tout& tfp, std::vector<edit>& edits)
{
    finder find(edits);
    std::size_t left = 0; // replacements still to make
    bool drops = false;
    for (const edit& e : edits) {
        if (e.entry.empty())
            drops = true;
        else
            ++left;
    }
    // Where one user's name can be searched for in the bytes of clean lines:
    // there a key is its line's bytes up to ":" or the line end.
    std::string_view sole_user;
    if (edits.size() == 1 && !edits[0].user.empty() && edits[0].user[0] != '#')
        sole_user = edits[0].user;
    bool scan_lines = edits.size() > 1 || !sole_user.empty();
    std::string line;
    for (bool more = true; more;) {
        bool bare = false;
        std::string_view v = scan_lines ? f.lines(bare) : std::string_view();
        if (!v.empty()) {
            std::size_t done = 0; // written or dropped up to here
            std::size_t end = 0;
            edit* e = nullptr;
            for (std::size_t at = 0;
                 (at = next_hit(v, at, find, sole_user, end, e)) != std::string_view::npos;
                 at = end + 1) {
                verdict what = judge(*e);
                if (what == verdict::keep)
                    continue;
                pwfile::putlines(tfp, v.substr(done, at - done), bare);
                done = end + 1;
                if (what == verdict::drop)
                    continue;
                pwfile::putline(tfp, e->entry);
                if (--left == 0 && !drops) {
                    f.skip(done);
                    return pwfile::copylines(f, tfp);
                }
            }
            pwfile::putlines(tfp, v.substr(done), bare);
            f.skip(v.size());
            continue;
        }
        // A line that needs the rules byte by byte, or no whole line buffered.
        // No more of it is held than a key with an edit could be long: the
        // rest is carried over, or skipped, a piece at a time.
        pwfile::lineend ended = pwfile::getline(line, f, find.longest() + 1);
        if (ended == pwfile::lineend::last && f.error())
            return false;
        more = ended != pwfile::lineend::last;
        // A last line without a line end is a line like any other.
        if (ended == pwfile::lineend::last && line.empty())
            break;
        // Comments and empty lines are never compared.
        edit* e = nullptr;
        std::string_view w;
        std::string_view rest;
        if (pwfile::entry_key(line, w, rest) &&
            (ended != pwfile::lineend::cut || w.size() < line.size()))
            e = find(w);
        verdict what = e ? judge(*e) : verdict::keep;
        if (ended == pwfile::lineend::cut) {
            if (what == verdict::keep)
                tfp.write(line);
            if (pwfile::restofline(f, what == verdict::keep ? &tfp : nullptr) ==
                pwfile::lineend::last) {
                if (f.error())
                    return false;
                more = false;
            }
            if (what == verdict::keep)
                continue;
        } else if (what == verdict::keep) {
            pwfile::putline(tfp, line);
            continue;
        }
        if (what == verdict::drop)
            continue;
        // The old entry, and whatever followed its hash, is gone.
        pwfile::putline(tfp, e->entry);
        // With nothing more to change, the rest is carried over in bulk.
        if (--left == 0 && !drops)
            return !more || pwfile::copylines(f, tfp);
    }
    for (const edit& e : edits)
        if (e.found == 0 && !e.entry.empty())
            pwfile::putline(tfp, e.entry);
    return true;
}

} // namespace tool
