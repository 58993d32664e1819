// Text-mode streams over plain file descriptors.
//
// Password files use CR LF line ends. Reading delivers a CR LF pair as one
// LF, a lone CR unchanged, and drops a 0x1A that is the very last byte of the
// file; writing sends every LF out as CR LF. Both streams buffer in large
// blocks, so the per-byte cost is a pointer compare. The descriptors are
// borrowed: whoever opened a file closes it.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {
class checksum;
}

namespace pwfile {

using platform::checksum;

// A buffer whose bytes are not cleared first: the pages a small file never
// reaches are never touched.
class rawbuf {
  public:
    explicit rawbuf(std::size_t n) : p_(std::make_unique_for_overwrite<char[]>(n)), n_(n) {}
    char* data() const { return p_.get(); }
    std::size_t size() const { return n_; }

  private:
    std::unique_ptr<char[]> p_;
    std::size_t n_;
};

class tin {
  public:
    static constexpr std::size_t default_buffer = std::size_t{128} * 1024;

    explicit tin(int fd, std::size_t bufsize = default_buffer);
    tin(const tin&) = delete;
    tin& operator=(const tin&) = delete;

    // The next byte after translation, or -1 at the end of the file or on a
    // read error (tell them apart with error()).
    int get()
    {
        if (p_ == e_ && !fill())
            return -1;
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '\r' || c == 0x1a)
            return special();
        ++p_;
        return c;
    }

    // Appends to s the longest run of buffered bytes that holds none of LF,
    // CR, 0x04 and 0x1A (bytes that text mode passes through unchanged and
    // that end no line). Returns false when nothing is buffered and the end
    // of the file or an error is met.
    // At most `most` bytes.
    bool plain(std::string& s, std::size_t most = static_cast<std::size_t>(-1));

    // Consumes the next byte if it is a line feed (CR LF or LF on disk) that
    // is already buffered; the quick way past the usual line end.
    bool lf()
    {
        if (e_ - p_ >= 2 && p_[0] == '\r' && p_[1] == '\n') {
            p_ += 2;
            return true;
        }
        if (p_ != e_ && *p_ == '\n') {
            ++p_;
            return true;
        }
        return false;
    }

    // The longest run of buffered raw bytes that reads as it stands on disk
    // and holds no line end but CR LF pairs: plain bytes and whole CR LF
    // pairs. Consumed; empty at the end of the file, on an error, or when the
    // next byte needs get().
    std::string_view passthrough();

    // The longest run of buffered raw bytes, from here, made of whole lines
    // that each end in LF or CR LF and hold no other CR, no 0x04 and no
    // 0x1A: lines that read as their bytes up to the line end. Not
    // consumed (see skip). A line begun at the end of the buffer is read
    // whole first, if it fits. `bare` is set if a line in it may end in a
    // bare LF. Empty when no such line is at hand (the next one needs the
    // rules byte by byte, or is longer than the buffer), at the end of the
    // file or on an error. Call it at the start of a line.
    std::string_view lines(bool& bare);
    // Consumes n buffered bytes.
    void skip(std::size_t n) { p_ += n; }

    // What went wrong reading (an errno), 0 if nothing did: once get()
    // gives -1, 0 here means the end of the file.
    int error() const { return err_; }
    // From here on the file (at its start) is read only where it has data:
    // a hole before its end stops the reading as an error, which holed()
    // tells, so that a file made sparse while it is read costs no more than
    // its real blocks. The file system is asked where the data ends each
    // time the reading reaches the end it knew; known, where the caller has
    // just asked (-1: not known), is the first.
    void data_only(off_t known = -1)
    {
        data_only_ = true;
        data_end_ = known;
    }
    bool holed() const { return holed_; }
    // Every byte read from now on, as it stands on disk, goes into *sum too.
    void sum_into(checksum* sum) { sum_ = sum; }
    // Only the next n bytes of the file are read: it ends there, as a file
    // cut to that length would.
    void limit(off_t n) { left_ = n; }

  private:
    bool fill();
    int special();
    // Reads into [at, end); the count, 0 at the end, -1 with err_ set.
    ssize_t readinto(char* at, char* end);

    int fd_;
    rawbuf buf_;
    char* p_;
    char* e_;
    bool eof_ = false;
    int err_ = 0;
    checksum* sum_ = nullptr;
    bool data_only_ = false;
    bool holed_ = false;
    off_t pos_ = 0;       // the file's offset of the next read
    off_t data_end_ = -1; // where its data ends, as last known
    off_t left_ = -1;     // the bytes that limit() leaves to be read; -1: all
};

class tout {
  public:
    static constexpr std::size_t default_buffer = std::size_t{64} * 1024;

    explicit tout(int fd, std::size_t bufsize = default_buffer);
    tout(const tout&) = delete;
    tout& operator=(const tout&) = delete;

    void put(char c)
    {
        if (c == '\n') {
            raw("\r\n", 2);
            return;
        }
        if (p_ == e_)
            flush();
        *p_++ = c;
    }
    void write(const char* s, std::size_t n);
    void write(const std::string& s) { write(s.data(), s.size()); }
    // Writes bytes that are already in their on-disk form, untranslated; a
    // large run goes out from where it lies, without a copy.
    void rawwrite(std::string_view s)
    {
        if (s.size() >= direct_size)
            direct(s);
        else
            raw(s.data(), s.size());
    }

    // Writes whole clean lines (see tin::lines) in their on-disk form: each
    // LF with no CR before it as CR LF, every other byte as it stands.
    void crlf(std::string_view lines);

    // Writes out what is buffered; false if this or any earlier write
    // failed. What is not flushed when the stream goes away is dropped.
    bool flush();
    // Every byte written from now on is added to sum as well.
    void sum_into(checksum* sum) { sum_ = sum; }
    // From now on (at the start of the file) every write but the last ends
    // on a multiple of the buffer's size in the file, where the file system
    // is one whose page cache pays for writes that end inside its large
    // pages (not tmpfs).
    void write_in_blocks();
    // What went wrong writing (an errno), 0 if nothing did.
    int error() const { return err_; }

  private:
    void raw(const char* s, std::size_t n)
    {
        if (static_cast<std::size_t>(e_ - p_) >= n) {
            std::memcpy(p_, s, n);
            p_ += n;
            return;
        }
        rawslow(s, n);
    }
    void rawslow(const char* s, std::size_t n);
    void direct(std::string_view s);
    static constexpr std::size_t direct_size = std::size_t{16} * 1024;

    int fd_;
    rawbuf buf_;
    char* p_;
    char* e_;
    bool blocks_ = false; // see write_in_blocks
    int err_ = 0;
    checksum* sum_ = nullptr;
};

} // namespace pwfile
