// A 128-bit checksum of a file's content (XXH3-128), made as it is written
// or read: enough to tell a complete copy from a torn or partial one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace platform {

// The version of libxxhash whose XXH3 is built into pwset ("0.8.1").
std::string checksum_library_version();

class checksum {
  public:
    checksum();
    ~checksum();
    checksum(const checksum&) = delete;
    checksum& operator=(const checksum&) = delete;

    void add(const void* p, std::size_t n);
    // The sum of everything added, as 32 lower-case hex digits.
    std::string hex() const;
    // How many bytes were added.
    off_t bytes() const { return bytes_; }

  private:
    struct state;
    std::unique_ptr<state> s_;
    off_t bytes_ = 0;
};

// The sum of the first size bytes of fd (read with pread, the offset left
// alone), as checksum::hex; empty if they cannot all be read.
std::string filesum(int fd, off_t size);

} // namespace platform
