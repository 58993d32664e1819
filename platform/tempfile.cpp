#include "platform/tempfile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A temp file's name, "NNNNNNNN.tmp": is_name tells one, name_of makes one.
constexpr unsigned long names = 100000000; // eight decimal digits
constexpr std::string_view name_end = ".tmp";
constexpr std::size_t name_size = 8 + name_end.size();

// "./" and the name of number n into out.
void name_of(unsigned long n, char (&out)[16])
{
    (void)std::snprintf(out, sizeof out, "./%08lu%s", n % names, name_end.data()); // always fits
}

constexpr int tries = 10000;

// What the interrupt handler needs of this run's own temp file: set only
// while every signal is held, so that the handler never removes a file this
// run did not make or no longer owns.
struct live {
    int dir;
    int file;
    char name[16];
};
live the_live{};
std::atomic<const live*> live_temp{nullptr};
static_assert(std::atomic<const live*>::is_always_lock_free, "the handler reads live_temp");

// Every signal held while it lives.
class all_held {
  public:
    all_held()
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~all_held() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    all_held(const all_held&) = delete;
    all_held& operator=(const all_held&) = delete;

  private:
    sigset_t old_;
};

} // namespace

tempfile::~tempfile()
{
    if (own_)
        (void)remove();
}

int tempfile::make()
{
    // Start somewhere that differs between processes and between runs, so
    // that runs in one directory rarely have to skip names.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return make(static_cast<unsigned long>(getpid()) * 2654435761UL +
                static_cast<unsigned long>(ts.tv_nsec) + static_cast<unsigned long>(ts.tv_sec));
}

int tempfile::make(unsigned long start)
{
    ufd here(no_eintr([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!here)
        return errno;
    // Everything that may allocate comes first: once the file exists,
    // nothing may fail before it is this one's to remove.
    std::string cwd = current_dir();
    shown_.reserve(16);
    path_.reserve(cwd.size() + 16);
    char name[16];
    unsigned long n = start % names;
    for (int i = 0; i < tries; ++i, n = (n + 1) % names) {
        name_of(n, name);
        all_held held;
        int fd =
            ::openat(here.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR)
                continue;
            return errno;
        }
        take(std::move(here), fd, name, cwd);
        return 0;
    }
    return EEXIST;
}

void tempfile::take(ufd here, int fd, const char (&name)[16], const std::string& cwd)
{
    // The mode given to open, less the umask, is never more than 0600;
    // this gives the owner back what a strict umask took. Where the file
    // system has no modes to set, the file is no less private for it.
    (void)::fchmod(fd, 0600);
    dir_ = std::move(here);
    file_ = ufd(fd);
    own_ = true;
    shown_ = name;
    path_.clear();
    if (cwd[0] == '/')
        path_.append(cwd).append(cwd.size() > 1 ? "/" : "").append(name + 2);
    the_live.dir = dir_.get();
    the_live.file = file_.get();
    std::memcpy(the_live.name, name, sizeof name);
    live_temp.store(&the_live);
}

void tempfile::adopt(ufd dir, std::string name, ufd file)
{
    dir_ = std::move(dir);
    file_ = std::move(file);
    shown_ = std::move(name);
    path_.clear();
    own_ = false;
}

int tempfile::remove()
{
    if (!file_)
        return 0;
    all_held held;
    int e = remove_if_still(dir_.get(), shown_.c_str(), file_.get());
    // Tried once: a failure is said, and the file left to whoever reads it.
    forget();
    return e == ENOENT ? 0 : e;
}

void tempfile::keep()
{
    all_held held;
    forget();
}

void tempfile::forget()
{
    // The handler's record is of the one made last; only that one clears it.
    if (own_ && the_live.file == file_.get())
        live_temp.store(nullptr);
    own_ = false;
}

void tempfile::remove_live()
{
    if (const live* l = live_temp.exchange(nullptr))
        (void)remove_if_still(l->dir, l->name, l->file);
}

bool tempfile::is_name(std::string_view name)
{
    return name.size() == name_size && name.ends_with(name_end) &&
           name.find_first_not_of("0123456789") == name_size - name_end.size();
}

int tempnames_here(std::vector<std::string>& names)
{
    int fd = no_eintr([] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        return err;
    }
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (tempfile::is_name(e->d_name))
            names.emplace_back(e->d_name);
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    return err;
}

std::string current_dir()
{
    std::string d(PATH_MAX, '\0');
    if (!::getcwd(d.data(), d.size()))
        return ".";
    d.resize(std::strlen(d.c_str()));
    return d;
}

} // namespace platform
