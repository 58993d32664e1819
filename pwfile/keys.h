// Keys among a set of user names: one table that says whether a line's key
// is one of them, and the scan of clean lines (tin::lines) that finds the
// next line whose key is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace pwfile {

// User names, each at most once, by the order they were added: an open
// table probed with a quick hash, behind a small map where most keys, which
// are none of the names, stop at two bits. The table keeps its own copy of
// the names, a short one (up to 16 bytes, nearly all of them) as the two
// words a key is compared with.
class keytable {
  private:
    struct name {
        std::uint64_t lo; // its bytes (see fold)
        std::uint64_t hi;
        std::size_t from; // where its bytes are in pool_
        std::size_t size;
    };
    static std::uint64_t mix(std::uint64_t lo, std::uint64_t hi, std::size_t n)
    {
        std::uint64_t h = (lo ^ n) * 0x9e3779b97f4a7c15ULL ^ hi * 0xc2b2ae3d27d4eb4fULL;
        h ^= h >> 32;
        h *= 0xff51afd7ed558ccdULL;
        return h ^ (h >> 29);
    }
    // The two words that stand for k: its bytes, zero past its end; a longer
    // key's (rare) folded into 16.
    static void fold(std::string_view k, std::uint64_t& lo, std::uint64_t& hi);
    // Two bits of one word for each name: some 0.7% of the keys that are
    // none of them pass, an eighth of those that pass one bit.
    static std::uint64_t bits(std::uint64_t h)
    {
        return std::uint64_t{1} << (h >> 40 & 63) | std::uint64_t{1} << (h >> 46 & 63);
    }

  public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Room for `most` names.
    explicit keytable(std::size_t most);

    // Adds name as the next one (at most `most` in all); false (and nothing
    // added) if it is in already.
    bool add(std::string_view name);

    std::size_t size() const { return names_.size(); }
    // The longest name: a longer key is none of them.
    std::size_t longest() const { return longest_; }

    // Which name key is, or npos.
    std::size_t find(std::string_view key) const { return probe(*this).find(key); }
    // The same for a key of at most 16 bytes whose bytes, zero past its
    // end, are lo and hi (little-endian).
    std::size_t find(std::string_view key, std::uint64_t lo, std::uint64_t hi) const
    {
        return probe(*this).find(key, lo, hi);
    }

    // The table as plain values, for a scan's inner loop: a copy of its own,
    // which the compiler may keep in registers, as no store the loop makes
    // can change it.
    class probe {
      public:
        explicit probe(const keytable& t)
            : names_(t.names_.data()), pool_(t.pool_.data()), slots_(t.slots_.data()),
              seen_(t.seen_.data()), mask_(t.mask_), shift_(t.shift_), one_(t.names_.size() == 1)
        {
        }
        std::size_t find(std::string_view key) const
        {
            std::uint64_t lo;
            std::uint64_t hi;
            fold(key, lo, hi);
            return find(key, lo, hi);
        }
        std::size_t find(std::string_view key, std::uint64_t lo, std::uint64_t hi) const
        {
            if (one_)
                return is(names_[0], key, lo, hi) ? 0 : npos;
            std::uint64_t h = mix(lo, hi, key.size());
            // Most keys are none of the names: two bits of a small map, in
            // cache, say so.
            std::uint64_t b = bits(h);
            if ((seen_[h >> shift_] & b) != b)
                return npos;
            return walk(key, lo, hi, h);
        }

      private:
        // The probe of the table proper, for the few keys that pass the map:
        // out of line, so that the quick test above stays inside a scan's loop.
        std::size_t walk(std::string_view key, std::uint64_t lo, std::uint64_t hi,
                         std::uint64_t h) const;
        friend class keytable;
        bool is(const name& n, std::string_view key, std::uint64_t lo, std::uint64_t hi) const
        {
            return n.size == key.size() && n.lo == lo && n.hi == hi &&
                   (n.size <= 16 || std::string_view(pool_ + n.from, n.size) == key);
        }

        const name* names_;
        const char* pool_;
        const std::uint32_t* slots_;
        const std::uint64_t* seen_;
        std::size_t mask_;
        int shift_;
        bool one_;
    };

  private:
    std::vector<name> names_;
    std::string pool_;                 // the bytes of the names longer than 16
    std::vector<std::uint32_t> slots_; // a name's index + 1; 0: free
    std::vector<std::uint64_t> seen_;
    std::size_t mask_ = 0;
    int shift_ = 0;
    std::size_t longest_ = 0;
};

// The next line of clean lines v, from `from` (a line start) on, whose key
// is one of keys': npos if none; else its start, with its end (the LF) in
// end and which name its key is in which. Empty lines and comments are
// never compared.
std::size_t next_key_line(std::string_view v, std::size_t from, const keytable& keys,
                          std::size_t& end, std::size_t& which);

} // namespace pwfile
