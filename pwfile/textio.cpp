#include "pwfile/textio.h"

#include "platform/checksum.h"
#include "platform/cpu.h"
#include "platform/fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && !defined(PWSET_BASELINE_ONLY)
#include <immintrin.h>
#endif

namespace pwfile {

namespace {

// Bytes that plain() must stop at: the line ends, and the two bytes text
// mode may translate.
constexpr std::array<bool, 256> stops = [] {
    std::array<bool, 256> t{};
    t['\n'] = t['\r'] = t[0x04] = t[0x1a] = true;
    return t;
}();

} // namespace

tin::tin(int fd, std::size_t bufsize)
    : fd_(fd), buf_(bufsize ? bufsize : 1), p_(buf_.data()), e_(buf_.data())
{
}

ssize_t tin::readinto(char* at, char* end)
{
    if (left_ >= 0 && end - at > left_)
        end = at + left_;
    auto want = static_cast<std::size_t>(end - at);
    if (data_only_ && want) {
        if (pos_ >= data_end_) {
            off_t h = platform::next_hole(fd_, pos_);
            if (h == pos_) {
                holed_ = true;
                err_ = EIO;
                return -1;
            }
            if (h > pos_)
                data_end_ = h;
            else if (errno != ENXIO)
                data_only_ = false; // no map to ask: nothing to stop at
            // ENXIO: at the end as far as the map knows; the read says whether
            // the file grew, and the map is asked again after it.
        }
        if (data_end_ > pos_)
            want = std::min(want, static_cast<std::size_t>(data_end_ - pos_));
    }
    ssize_t n = want == 0 ? 0 : platform::read_some(fd_, at, want);
    if (n > 0) {
        pos_ += n;
        if (left_ >= 0)
            left_ -= n;
        if (sum_)
            sum_->add(at, static_cast<std::size_t>(n));
    } else if (n == 0) {
        eof_ = true;
    } else {
        err_ = errno;
    }
    return n;
}

bool tin::fill()
{
    if (eof_ || err_)
        return false;
    ssize_t n = readinto(buf_.data(), buf_.data() + buf_.size());
    if (n <= 0)
        return false;
    p_ = buf_.data();
    e_ = p_ + n;
    return true;
}

int tin::special()
{
    char c = *p_++;
    if (p_ == e_ && !fill())
        // A lone CR at the end passes through; a final 0x1A is dropped.
        return (c == '\r' && !err_) ? '\r' : -1;
    if (c == '\r' && *p_ == '\n') {
        ++p_;
        return '\n';
    }
    return static_cast<unsigned char>(c);
}

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// Marks the bytes of w below 0x20, as every stop is: the lowest mark is
// exact, marks above it may be spurious.
std::uint64_t controls(std::uint64_t w)
{
    return (w - ones * 0x20) & ~w & highs;
}

// The first stop in [q, e), or e.
char* nextstop(char* q, char* e)
{
    while (e - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        std::uint64_t m = controls(w);
        if (!m) {
            q += 8;
            continue;
        }
        q += __builtin_ctzll(m) / 8;
        if (stops[static_cast<unsigned char>(*q)])
            return q;
        ++q; // a control character that is no stop, a tab say
    }
    while (q != e && !stops[static_cast<unsigned char>(*q)])
        ++q;
    return q;
}

} // namespace

std::string_view tin::passthrough()
{
    if (p_ == e_ && !fill())
        return {};
    char* q = p_;
    for (;;) {
        q = nextstop(q, e_);
        if (q != e_ && *q == '\r' && e_ - q >= 2 && q[1] == '\n')
            q += 2;
        else
            break;
    }
    std::string_view v(p_, static_cast<std::size_t>(q - p_));
    p_ = q;
    return v;
}

namespace {

#if defined(__x86_64__) && !defined(PWSET_BASELINE_ONLY)
// The whole clean 64-byte blocks from q on, passed 256 bytes at a time, 32
// a vector, on a processor that has the wider vectors: where they end (at a
// stretch that is not all clean, or too near e), with bare and the last
// clean block holding an LF updated as cleanend's own loop would. Only a
// stretch's first test and its LFs' decide a branch; its bare LFs are
// gathered in a vector, to be looked at once.
__attribute__((target("avx2"))) const char* cleanblocks(const char* q, const char* e, bool& bare,
                                                        const char*& lastblock)
{
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i eot = _mm256_set1_epi8(0x04);
    const __m256i sub = _mm256_set1_epi8(0x1a);
    constexpr std::ptrdiff_t stretch = 256;
    __m256i bares = _mm256_setzero_si256();
    const char* lastlfs = nullptr; // the last clean stretch holding an LF
    for (; e - q >= stretch + 1; q += stretch) {
        __m256i bad = _mm256_setzero_si256();
        __m256i lfs = _mm256_setzero_si256();
        __m256i here = _mm256_setzero_si256();
        for (std::ptrdiff_t k = 0; k < stretch; k += 32) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
            __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k + 1));
            __m256i c = _mm256_cmpeq_epi8(v, cr);
            __m256i l = _mm256_cmpeq_epi8(w, lf);
            __m256i x = _mm256_or_si256(_mm256_cmpeq_epi8(v, eot), _mm256_cmpeq_epi8(v, sub));
            bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_andnot_si256(l, c), x));
            lfs = _mm256_or_si256(lfs, l);
            here = _mm256_or_si256(here, _mm256_andnot_si256(c, l));
        }
        if (!_mm256_testz_si256(bad, bad))
            break; // looked at again by the caller, 64 bytes at a time
        bares = _mm256_or_si256(bares, here);
        if (!_mm256_testz_si256(lfs, lfs))
            lastlfs = q;
    }
    bare = bare || !_mm256_testz_si256(bares, bares);
    // Its last block with an LF.
    for (const char* b = lastlfs ? lastlfs + stretch - 64 : nullptr; b && b >= lastlfs; b -= 64) {
        __m256i l = _mm256_or_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 1)), lf),
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 33)), lf));
        if (!_mm256_testz_si256(l, l)) {
            lastblock = b;
            break;
        }
    }
    return q;
}
#endif

#if defined(__SSE2__)
// What cleanend's 16-byte steps see of the 16 bytes at `at`, each beside
// the next one: a CR must have an LF after it and an LF not to be bare a CR
// before it, and 0x04 and 0x1A are never clean.
struct look16 {
    __m128i bad;  // at[i] is no byte of a clean line
    __m128i lfs;  // at[i + 1] is an LF
    __m128i bare; // ... with no CR before it

    explicit look16(const char* at)
    {
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i cr = _mm_set1_epi8('\r');
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
        __m128i c = _mm_cmpeq_epi8(v, cr);
        __m128i l = _mm_cmpeq_epi8(w, lf);
        __m128i x = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x04)),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8(0x1a)));
        bad = _mm_or_si128(_mm_andnot_si128(l, c), x);
        lfs = l;
        bare = _mm_andnot_si128(c, l);
    }
};

// The marks of m as bits 16 k to 16 k + 15 of a 64-bit mask.
std::uint64_t mask16(__m128i m, int k)
{
    return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(m))} << (16 * k);
}

// Just after the last LF of the 64-byte block at b, which has one.
const char* lastlf(const char* b)
{
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k)
        m |= mask16(look16(b + std::ptrdiff_t{16} * k).lfs, k);
    return b + (63 - __builtin_clzll(m)) + 2;
}

// Where the clean part ends inside the 64-byte block at q, which is not all
// clean: at its last LF before the first bad byte, or, with none, at the
// last LF of lastblock (the last whole clean block with one), or last.
const char* endinblock(const char* q, const char* lastblock, const char* last, bool& bare)
{
    std::uint64_t mbad = 0;
    std::uint64_t mlf = 0;
    std::uint64_t mbare = 0;
    for (int k = 0; k < 4; ++k) {
        look16 b(q + std::ptrdiff_t{16} * k);
        mbad |= mask16(b.bad, k);
        mlf |= mask16(b.lfs, k);
        mbare |= mask16(b.bare, k);
    }
    int first = __builtin_ctzll(mbad); // the LF at q[i + 1] comes first if i + 1 < first
    std::uint64_t before = first == 0 ? 0 : (std::uint64_t{1} << (first - 1)) - 1;
    if (mlf & before) {
        bare = bare || (mbare & before) != 0;
        return q + (63 - __builtin_clzll(mlf & before)) + 2;
    }
    return lastblock ? lastlf(lastblock) : last;
}

// The whole clean 64-byte blocks from q on, 16 bytes a vector: where they
// end (at a block that is not all clean, or too near e), with bare and
// lastblock (the last whole clean block holding an LF) updated. A block of
// CR LF lines passes on two tests.
const char* cleanblocks16(const char* q, const char* e, bool& bare, const char*& lastblock)
{
    for (; e - q >= 65; q += 64) {
        __m128i bad = _mm_setzero_si128();
        __m128i lfs = _mm_setzero_si128();
        __m128i bares = _mm_setzero_si128();
        for (int k = 0; k < 4; ++k) {
            look16 b(q + std::ptrdiff_t{16} * k);
            bad = _mm_or_si128(bad, b.bad);
            lfs = _mm_or_si128(lfs, b.lfs);
            bares = _mm_or_si128(bares, b.bare);
        }
        if (_mm_movemask_epi8(bad) != 0)
            break;
        bare = bare || _mm_movemask_epi8(bares) != 0;
        if (_mm_movemask_epi8(lfs))
            lastblock = q;
    }
    return q;
}
#endif

// The clean lines of [q, e) a byte at a time, after those of [p, q) that
// end just before last: just after the last LF of all.
const char* cleantail(const char* p, const char* q, const char* e, const char* last, bool& bare)
{
    for (; q != e; ++q) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == 0x04 || c == 0x1a || (c == '\r' && (e - q < 2 || q[1] != '\n')))
            break;
        if (c == '\n') {
            bare = bare || q == p || q[-1] != '\r';
            last = q + 1;
        }
    }
    return last;
}

// The end of the longest prefix of [p, e) made of whole clean lines (see
// tin::lines); p if there is none. p is at the start of a line. The whole
// clean blocks in vectors, where the clean part ends looked at again, and
// the bytes too few for a block one at a time.
const char* cleanend(const char* p, const char* e, bool& bare)
{
    const char* last = p; // just after the last LF of the clean part
    const char* q = p;
    if (q != e && *q == '\n') {
        bare = true;
        last = q + 1;
    }
#if defined(__SSE2__)
    const char* lastblock = nullptr; // the last whole clean block with an LF
#if defined(__x86_64__) && !defined(PWSET_BASELINE_ONLY)
    if (platform::avx2())
        q = cleanblocks(q, e, bare, lastblock);
#endif
    q = cleanblocks16(q, e, bare, lastblock);
    if (e - q >= 65)
        return endinblock(q, lastblock, last, bare);
    if (lastblock)
        last = lastlf(lastblock);
#endif
    return cleantail(p, q, e, last, bare);
}

} // namespace

std::string_view tin::lines(bool& bare)
{
    bare = false;
    if (p_ == e_ && !fill())
        return {};
    const char* end = cleanend(p_, e_, bare);
    if (end == p_ && !eof_ && !err_ && static_cast<std::size_t>(e_ - p_) < buf_.size()) {
        // A line begun at the end of the buffer: move it to the front and
        // read the rest of it behind.
        std::size_t n = static_cast<std::size_t>(e_ - p_);
        std::memmove(buf_.data(), p_, n);
        p_ = buf_.data();
        e_ = p_ + n;
        ssize_t r = readinto(e_, buf_.data() + buf_.size());
        if (r > 0)
            e_ += r;
        end = cleanend(p_, e_, bare);
    }
    return {p_, static_cast<std::size_t>(end - p_)};
}

bool tin::plain(std::string& s, std::size_t most)
{
    if (p_ == e_ && !fill())
        return false;
    char* end = p_ + std::min(most, static_cast<std::size_t>(e_ - p_));
    char* q = nextstop(p_, end);
    s.append(p_, q);
    p_ = q;
    return true;
}

tout::tout(int fd, std::size_t bufsize)
    : fd_(fd), buf_(bufsize ? bufsize : 1), p_(buf_.data()), e_(buf_.data() + buf_.size())
{
}

void tout::rawslow(const char* s, std::size_t n)
{
    while (n) {
        if (p_ == e_ && !flush())
            return;
        std::size_t k = std::min(n, static_cast<std::size_t>(e_ - p_));
        std::memcpy(p_, s, k);
        p_ += k;
        s += k;
        n -= k;
    }
}

void tout::write(const char* s, std::size_t n)
{
    while (n) {
        const void* lf = std::memchr(s, '\n', n);
        std::size_t k = lf ? static_cast<const char*>(lf) - s : n;
        raw(s, k);
        if (!lf)
            return;
        raw("\r\n", 2);
        s += k + 1;
        n -= k + 1;
    }
}

void tout::write_in_blocks()
{
    blocks_ = !platform::on_tmpfs(fd_);
}

void tout::direct(std::string_view s)
{
    if (!blocks_) {
        if (!flush())
            return;
        if (sum_)
            sum_->add(s.data(), s.size());
        err_ = platform::writeall(fd_, {s});
        return;
    }
    // What is buffered and the head of s, in one write that ends on the
    // next multiple of the buffer's size it can reach (every write before
    // ended on one); the rest of s is buffered.
    std::size_t held = static_cast<std::size_t>(p_ - buf_.data());
    std::size_t out = (held + s.size()) / buf_.size() * buf_.size();
    if (out == 0) {
        raw(s.data(), s.size());
        return;
    }
    std::string_view head = s.substr(0, out - held);
    if (!err_) {
        if (sum_) {
            sum_->add(buf_.data(), held);
            sum_->add(head.data(), head.size());
        }
        err_ = platform::writeall(fd_, {std::string_view(buf_.data(), held), head});
    }
    p_ = buf_.data();
    raw(s.data() + head.size(), s.size() - head.size());
}

namespace {

#if defined(__x86_64__) && !defined(PWSET_BASELINE_ONLY)
// Where in the 64 bytes of a and b the byte c is.
__attribute__((target("avx2"))) inline std::uint64_t places(__m256i a, __m256i b, __m256i c)
{
    auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, c)));
    auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, c)));
    return std::uint64_t{lo} | std::uint64_t{hi} << 32;
}

// tout::crlf's loop of 64-byte blocks, 32 bytes a vector, on a processor
// that has the wider ones: from p on while 64 bytes are left before end and
// 128 before e, the lines having begun at first; in and out moved on. The
// cursors are copied in, so that they stay in registers through the loop.
__attribute__((target("avx2"))) void crlfblocks(const char* first, const char*& in, const char* end,
                                                const char* e, char*& out)
{
    const char* p = in;
    char* o = out;
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i cr = _mm256_set1_epi8('\r');
    while (end - p >= 64 && e - p >= 128) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        std::uint64_t lfs = places(a, b, lf);
        std::uint64_t crs = places(a, b, cr);
        std::uint64_t before = crs << 1 | (p == first || p[-1] != '\r' ? 0 : 1);
        std::uint64_t bares = lfs & ~before;
        std::size_t from = 0;
        for (;; bares &= bares - 1) {
            std::size_t at = bares ? static_cast<std::size_t>(__builtin_ctzll(bares)) : 64;
            std::size_t n = at - from;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from)));
            if (n > 32)
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i*>(o + 32),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from + 32)));
            o += n;
            if (!bares)
                break;
            *o++ = '\r';
            from = at; // its LF starts the next run
        }
        p += 64;
    }
    in = p;
    out = o;
}
#endif

#if defined(__SSE2__)
// tout::crlf's loop of 64-byte blocks, 16 bytes a vector: from in on while
// 64 bytes are left before end and 128 before e, the lines having begun at
// first; in and out moved on. Where a block holds bare LFs, its bytes go
// out in runs between them, each run by wide copies that may overshoot
// (into the caller's slack; the bytes read lie within the lines).
void crlfblocks16(const char* first, const char*& in, const char* end, const char* e, char*& out)
{
    const char* p = in;
    char* o = out;
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    auto copy16 = [](char* to, const char* from) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    };
    // n bytes, n <= 64, in as few wide copies as cover them.
    auto run = [&](char* to, const char* from, std::size_t n) {
        copy16(to, from);
        copy16(to + 16, from + 16);
        if (n > 32) {
            copy16(to + 32, from + 32);
            copy16(to + 48, from + 48);
        }
    };
    auto marks = [&](const char* at, const __m128i& c) {
        auto m = [&](std::ptrdiff_t i) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
            return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))};
        };
        return m(0) | m(1) << 16 | m(2) << 32 | m(3) << 48;
    };
    while (end - p >= 64 && e - p >= 128) {
        std::uint64_t lfs = marks(p, lf);
        std::uint64_t crs = marks(p, cr);
        std::uint64_t before = crs << 1 | (p == first || p[-1] != '\r' ? 0 : 1);
        std::uint64_t bares = lfs & ~before;
        std::size_t from = 0;
        for (; bares; bares &= bares - 1) {
            auto at = static_cast<std::size_t>(__builtin_ctzll(bares));
            run(o, p + from, at - from);
            o += at - from;
            *o++ = '\r';
            from = at; // its LF starts the next run
        }
        run(o, p + from, 64 - from);
        o += 64 - from;
        p += 64;
    }
    in = p;
    out = o;
}
#endif

} // namespace

void tout::crlf(std::string_view lines)
{
    const char* p = lines.data();
    const char* const e = p + lines.size();
    // A bare LF has no CR before it; an LF that starts the lines is one.
    auto bare = [&](const char* q) { return q == lines.data() || q[-1] != '\r'; };
    while (p != e) {
        // A piece that fits the buffer twice over (every byte an LF), plus
        // the slack of the wide copies of the blocks.
        constexpr std::size_t slack = 64;
        std::size_t room = static_cast<std::size_t>(e_ - p_);
        if (room < 2 * slack + 2) {
            // The last bytes before the buffer is full, or a buffer too
            // small for pieces: a byte at a time, so that the buffer goes
            // out whole and the file is written in blocks of its size.
            if (*p == '\n' && bare(p))
                raw("\r", 1);
            raw(p, 1);
            ++p;
            continue;
        }
        // The piece: its whole blocks in vectors, the rest a byte at a time.
        const char* end = p + std::min(static_cast<std::size_t>(e - p), (room - slack) / 2);
        char* o = p_;
#if defined(__x86_64__) && !defined(PWSET_BASELINE_ONLY)
        if (platform::avx2())
            crlfblocks(lines.data(), p, end, e, o);
#endif
#if defined(__SSE2__)
        crlfblocks16(lines.data(), p, end, e, o);
#endif
        for (; p != end; ++p) {
            if (*p == '\n' && bare(p))
                *o++ = '\r';
            *o++ = *p;
        }
        p_ = o;
    }
}

bool tout::flush()
{
    std::string_view held(buf_.data(), static_cast<std::size_t>(p_ - buf_.data()));
    if (!err_) {
        if (sum_)
            sum_->add(held.data(), held.size());
        err_ = platform::writeall(fd_, {held});
    }
    // After an error nothing more reaches the file; the caller discards it.
    p_ = buf_.data();
    return !err_;
}

} // namespace pwfile
