#include "pwfile/keys.h"

#include "platform/cpu.h"
#include "pwfile/format.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && !defined(PWSET_BASELINE_ONLY)
#include <immintrin.h>
#endif

namespace pwfile {

keytable::keytable(std::size_t most)
{
    names_.reserve(most);
    std::size_t n = 16;
    while (n < 2 * most)
        n *= 2;
    slots_.resize(n);
    mask_ = n - 1;
    // Some sixteen bits for each name: few false hits, and a map no larger
    // than it must be stays in the nearest cache.
    int size = 9; // the map's bits, as a power of two
    while (size < 18 && (std::size_t{1} << size) < 16 * most)
        ++size;
    seen_.resize(std::size_t{1} << (size - 6));
    shift_ = 64 - (size - 6);
}

bool keytable::add(std::string_view key)
{
    std::uint64_t lo;
    std::uint64_t hi;
    fold(key, lo, hi);
    // One walk: past the names of its run, to the free slot it goes in.
    std::uint64_t h = mix(lo, hi, key.size());
    const probe p(*this);
    std::size_t i = h & mask_;
    for (; slots_[i]; i = (i + 1) & mask_)
        if (p.is(names_[slots_[i] - 1], key, lo, hi))
            return false;
    names_.push_back({lo, hi, pool_.size(), key.size()});
    if (key.size() > 16)
        pool_.append(key);
    slots_[i] = static_cast<std::uint32_t>(names_.size());
    seen_[h >> shift_] |= bits(h);
    longest_ = std::max(longest_, key.size());
    return true;
}

std::size_t keytable::probe::walk(std::string_view key, std::uint64_t lo, std::uint64_t hi,
                                  std::uint64_t h) const
{
    for (std::size_t i = h & mask_; slots_[i]; i = (i + 1) & mask_)
        if (is(names_[slots_[i] - 1], key, lo, hi))
            return slots_[i] - 1;
    return npos;
}

void keytable::fold(std::string_view k, std::uint64_t& lo, std::uint64_t& hi)
{
    unsigned char b[16] = {};
    if (k.size() <= 16) {
        std::memcpy(b, k.data(), k.size());
    } else {
        for (std::size_t i = 0; i < k.size(); ++i)
            b[i % 16] = static_cast<unsigned char>(b[i % 16] * 31 + k[i]);
    }
    std::memcpy(&lo, b, 8);
    std::memcpy(&hi, b + 8, 8);
}

namespace {

#if defined(__SSE2__)
// The two words that stand for a key of n <= 16 bytes (keytable::fold)
// whose bytes begin the 16 of a.
[[gnu::always_inline]] inline void key_words(__m128i a, std::size_t n, std::uint64_t& lo,
                                             std::uint64_t& hi)
{
    const __m128i places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i in = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)), places);
    __m128i key = _mm_and_si128(a, in);
    lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(key));
    hi = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(key, key)));
}
#endif

#if defined(__x86_64__) && !defined(PWSET_BASELINE_ONLY)
// next_key_line's loop on a processor with AVX2: a line's key end and line
// end from one 32-byte look at its start, while 32 bytes are left; at is
// moved on to where it stopped. The line's start of a hit, or npos. The
// cursor is a local pointer and the table a local probe, so that both stay
// in registers through the loop.
__attribute__((target("avx2"))) std::size_t scan32(std::string_view v, std::size_t& at,
                                                   const keytable& keys, std::size_t& end_out,
                                                   std::size_t& which_out)
{
    const keytable::probe find(keys);
    const char* const d = v.data();
    const char* const e = d + v.size();
    const char* p = d + at;
    const __m256i colon = _mm256_set1_epi8(':');
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m128i places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    while (e - p >= 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        auto lfs = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lf)));
        auto stops = lfs | static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(
                               _mm256_cmpeq_epi8(a, colon), _mm256_cmpeq_epi8(a, cr))));
        const char* k = stops ? p + __builtin_ctz(stops) : p + 32;
        const char* end;
        if (lfs) {
            end = p + __builtin_ctz(lfs);
        } else {
            // Clean lines end in LF: both searches stop. ends_clean_key,
            // spelled out: through the call the loop above keeps fewer of its
            // values in registers (some 2 instructions more a line).
            while (*k != ':' && *k != '\n' && *k != '\r')
                ++k;
            end = *k == '\n' ? k : static_cast<const char*>(std::memchr(k, '\n', e - k));
        }
        auto n = static_cast<std::size_t>(k - p);
        std::size_t which = keytable::npos;
        if (n == 0 ? *k == ':'
                   : *p != '#') { // is_entry: an empty line or comment is never compared
            if (n <= 16) {
                // key_words, with places held in a register for the loop.
                __m128i in = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)), places);
                __m128i key = _mm_and_si128(_mm256_castsi256_si128(a), in);
                auto lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(key));
                auto hi =
                    static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(key, key)));
                which = find.find({p, n}, lo, hi);
            } else {
                which = find.find({p, n});
            }
        }
        if (which != keytable::npos) {
            at = static_cast<std::size_t>(p - d);
            end_out = static_cast<std::size_t>(end - d);
            which_out = which;
            return at;
        }
        p = end + 1;
    }
    at = static_cast<std::size_t>(p - d);
    return std::string_view::npos;
}
#endif

#if defined(__SSE2__)
// Where the key and the clean line at `at` end (key, end), from one look at
// the 32 bytes at its start (32 must be left): end is npos where the line
// goes on past them, and key where the search for its end goes on.
[[gnu::always_inline]] inline void ends32(const char* d, std::size_t at, std::size_t& key,
                                          std::size_t& end)
{
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at + 16));
    auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, lf))) |
               static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf))) << 16;
    auto stops =
        lfs |
        static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, colon), _mm_cmpeq_epi8(a, cr)))) |
        static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, colon), _mm_cmpeq_epi8(b, cr))))
            << 16;
    key = at + (stops ? static_cast<std::size_t>(__builtin_ctz(stops)) : 32);
    end = lfs ? at + static_cast<std::size_t>(__builtin_ctz(lfs)) : std::string_view::npos;
}
#endif

// Which name the key [at, k) of clean lines v is, or npos.
[[gnu::always_inline]] inline std::size_t key_of(const keytable::probe& find, std::string_view v,
                                                 std::size_t at, std::size_t k)
{
#if defined(__SSE2__)
    if (k - at <= 16 && v.size() - at >= 32) {
        // The key's bytes are in the first vector looked at already.
        std::uint64_t lo;
        std::uint64_t hi;
        key_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + at)), k - at, lo, hi);
        return find.find(v.substr(at, k - at), lo, hi);
    }
#endif
    return find.find(v.substr(at, k - at));
}

// next_key_line's loop a line at a time, where the vectors are 16 bytes or
// fewer than 32 are left: most lines are short, and both of their ends are
// found in the 32 bytes from the line's start at once. The cursors in
// registers: written out once, at a hit.
std::size_t scan16(std::string_view v, std::size_t from, const keytable& keys, std::size_t& end_out,
                   std::size_t& which_out)
{
    const keytable::probe find(keys);
    const char* d = v.data();
    std::size_t end = 0;
    for (std::size_t at = from; at < v.size(); at = end + 1) {
        std::size_t k = at;
        end = std::string_view::npos;
#if defined(__SSE2__)
        if (v.size() - at >= 32)
            ends32(d, at, k, end);
#endif
        if (end == std::string_view::npos) {
            // Clean lines end in LF: both searches stop.
            while (!ends_clean_key(d[k]))
                ++k;
            end = d[k] == '\n' ? k : v.find('\n', k);
        }
        if (k == at ? d[k] != ':' : d[at] == '#')
            continue; // is_entry: an empty line or comment is never compared
        std::size_t which = key_of(find, v, at, k);
        if (which != keytable::npos) {
            end_out = end;
            which_out = which;
            return at;
        }
    }
    return std::string_view::npos;
}

} // namespace

std::size_t next_key_line(std::string_view v, std::size_t from, const keytable& keys,
                          std::size_t& end_out, std::size_t& which_out)
{
#if defined(__x86_64__) && !defined(PWSET_BASELINE_ONLY)
    if (platform::avx2()) {
        std::size_t hit = scan32(v, from, keys, end_out, which_out);
        if (hit != std::string_view::npos)
            return hit;
    }
#endif
    return scan16(v, from, keys, end_out, which_out);
}

} // namespace pwfile
