// An anonymous in-memory file, for feeding and catching streams in tests.
#pragma once

#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace harness {

// Sole owner of its descriptor: copying is deleted because two objects would close the same
// number.
class memfile {
  public:
    explicit memfile(const std::string& bytes = "") : fd_(memfd_create("pwset-test", MFD_CLOEXEC))
    {
        // A failed or short write aborts, so no test runs on partial input.
        if (!bytes.empty() &&
            ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            ::abort();
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~memfile() { ::close(fd_); }
    memfile(const memfile&) = delete;
    memfile& operator=(const memfile&) = delete;
    int fd() const { return fd_; }
    // Reads with pread, which leaves the shared file offset where the code under test put it.
    std::string bytes() const
    {
        std::string s;
        char buf[65536];
        off_t off = 0;
        for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n)
            s.append(buf, static_cast<std::size_t>(n));
        return s;
    }

  private:
    int fd_;
};

} // namespace harness
