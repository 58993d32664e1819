// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include <initializer_list>
#include <string_view>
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

// Whether fd is an open descriptor of this process.
bool is_open(int fd);

// Whether fd is a terminal.
bool is_terminal(int fd);

// Writes all of pieces to fd, in order, going on after a short write or an
// interrupted one; 0, or the errno that stopped it (EIO for a write that took
// nothing). Safe in a signal handler.
int writeall(int fd, std::initializer_list<std::string_view> pieces);

} // namespace platform
