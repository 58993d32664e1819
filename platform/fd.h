// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>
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

    // Closes now: 0, or the errno of an error that may have lost data. (On
    // Linux the descriptor is gone even after EINTR.)
    int close();

  private:
    int fd_ = -1;
};

// Calls f (a system call returning -1 and errno on failure) again for as
// long as a signal interrupts it; its last result.
template <class F> auto no_eintr(F f)
{
    decltype(f()) r;
    do
        r = f();
    while (r == -1 && errno == EINTR);
    return r;
}

// Whether a and b are of one and the same file.
inline bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The status of the file open as fd: 0, or the errno of the failure.
int stat_fd(int fd, struct stat& st);

// Reads at most n bytes of fd into b, again if a signal interrupts it; the
// count read, or -1 and errno.
inline ssize_t read_some(int fd, void* b, std::size_t n)
{
    return no_eintr([&] { return ::read(fd, b, n); });
}

// Whether err is the system's want of descriptors or memory: says nothing
// of the file a call was about.
inline bool out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

// Where the data of the open file fd that lies at offset `from` ends: the
// next hole, or the file's end where it has none before; its offset is
// left at from. -1 with errno set: ENXIO when from is at or past the end,
// another where fd keeps no map of its holes (a pipe).
off_t next_hole(int fd, off_t from);

// Whether path names anything (a link itself, not what it leads to).
bool name_exists(const char* path);

// The user this run acts as.
inline uid_t acting_uid()
{
    return ::geteuid();
}

// Removes name in directory dir if it still names the file open as fd
// (looked up in dir, never through a link): 0 once removed; ENOENT when it
// names another file or none (nothing is done); else the errno of what
// failed. Safe in a signal handler.
int remove_if_still(int dir, const char* name, int fd);

// Whether fd is an open descriptor of this process.
bool is_open(int fd);

// Whether the file open as fd is on tmpfs (false if that cannot be told).
bool on_tmpfs(int fd);

// Whether fd is a terminal.
bool is_terminal(int fd);

// Writes all of pieces to fd, in order, going on after a short write or an
// interrupted one; 0, or the errno that stopped it (EIO for a write that took
// nothing). Safe in a signal handler.
int writeall(int fd, std::initializer_list<std::string_view> pieces);

} // namespace platform
