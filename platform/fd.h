// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include <unistd.h>

namespace platform {

class ufd {
  public:
    ufd() = default;
    explicit ufd(int fd) : fd_(fd) {}
    ~ufd() { close(); }
    ufd(ufd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ufd& operator=(ufd&& o) noexcept
    {
        if (this != &o) {
            close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ufd(const ufd&) = delete;
    ufd& operator=(const ufd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now; false if the kernel reported an error that may have lost
    // data. (On Linux the descriptor is gone even after EINTR.)
    bool close();

  private:
    int fd_ = -1;
};

} // namespace platform
