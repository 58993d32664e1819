#include "platform/safepath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr int most_links = 40; // as the kernel's own walk

// What is left to do: a name to look up, or (name empty) the check of a
// link whose target has just been walked to.
struct step {
    std::string name;
    uid_t link_owner = 0;
    std::string link_shown; // the link as walked, for the message
    refusal refused;        // why it is refused if it leads elsewhere than its owner's
};

void names_of(const std::string& path, std::deque<step>& into, const std::deque<step>::iterator& at)
{
    std::deque<step> v;
    for (std::size_t i = 0; i < path.size();) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i)
            v.push_back({path.substr(i, j - i), 0, {}, {}});
        i = j + 1;
    }
    // "name/" must be a directory, as the kernel has it.
    if (!path.empty() && path.back() == '/')
        v.push_back({".", 0, {}, {}});
    into.insert(at, v.begin(), v.end());
}

int openpath(int dir, const char* name, int extra = 0)
{
    int fd = no_eintr([&] { return ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | extra); });
    return fd;
}

std::string join(const std::string& shown, const std::string& name)
{
    if (shown.empty())
        return name;
    return shown.back() == '/' ? shown + name : shown + "/" + name;
}

bool root_dir(ufd& cur, struct stat& st, std::string& shown)
{
    cur = ufd(openpath(AT_FDCWD, "/", O_DIRECTORY));
    shown.assign(1, '/');
    return cur && ::fstat(cur.get(), &st) == 0;
}

} // namespace

std::string user_label(uid_t uid)
{
    std::string s = "uid " + std::to_string(uid);
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        s += std::string(" (") + found->pw_name + ")";
    return s;
}

namespace {

// A walk under way: the names still to look up, the directory reached and
// what the walk has shown of the path so far. Each step either goes on or
// ends the walk with its result.
class walker {
  public:
    explicit walker(refusal& why) : why_(why) {}

    // Where the walk of path begins: "/" or the current directory.
    bool start(const char* path)
    {
        names_of(path, todo_, todo_.end());
        if (path[0] == '/')
            return root_dir(cur_, curst_, shown_);
        cur_ = ufd(openpath(AT_FDCWD, ".", O_DIRECTORY));
        return cur_ && ::fstat(cur_.get(), &curst_) == 0;
    }

    bool more() const { return !todo_.empty(); }

    // The next step: a name looked up, or a link judged by what it led to.
    std::optional<walkres> next(pathnode& at)
    {
        step s = std::move(todo_.front());
        todo_.pop_front();
        if (s.name.empty())
            return judged(s);
        if (!S_ISDIR(curst_.st_mode)) {
            errno = ENOTDIR;
            return failed();
        }
        if (s.name == ".")
            return {};
        ufd next(openpath(cur_.get(), s.name.c_str()));
        if (!next)
            return missing(s, at);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0)
            return failed();
        std::string here = join(shown_, s.name);
        if (S_ISLNK(st.st_mode))
            return follow(next, st, here);
        descend(std::move(next), st, std::move(here), std::move(s.name));
        return {};
    }

    // The walk's end: the file, in its directory.
    walkres arrived(pathnode& at)
    {
        at.dir = std::move(parent_);
        at.name = std::move(lastname_);
        at.node = std::move(cur_);
        at.st = curst_;
        return walkres::ok;
    }

    // The start failed, or a step: errno says why. Until every link that
    // may only lead where its owner owns is judged, a walk that cannot go
    // on is refused as that link would be, so that the refusal tells
    // nothing of what lies behind it (a want of descriptors or memory tells
    // nothing of it either).
    walkres failed()
    {
        if (judging_.empty() || out_of_resources(errno))
            return walkres::failed;
        why_ = judging_.front();
        return walkres::refused;
    }

  private:
    // The link a check step stands for has been walked; what it leads to is
    // cur_.
    std::optional<walkres> judged(const step& s)
    {
        if (!s.refused)
            return {};
        if (s.link_owner != curst_.st_uid) {
            why_ = s.refused;
            return walkres::refused;
        }
        judging_.pop_back();
        return {};
    }

    // The name s is not there: the path's own last name is absent, or the
    // walk failed.
    std::optional<walkres> missing(step& s, pathnode& at)
    {
        if (errno != ENOENT || !todo_.empty() || !judging_.empty())
            return failed();
        at.dir = std::move(cur_);
        at.name = std::move(s.name);
        return walkres::absent;
    }

    // Whoever may put a name in the directory can rename into it any link
    // that root or another user once made: a link is followed only where
    // its directory is root's or the link owner's own, and nobody else may
    // write it, or, sticky, keeps a link of root's or its owner's where it
    // is. None if the link st may be followed from cur_.
    refusal::kind placed(const struct stat& st) const
    {
        if (curst_.st_uid != 0 && curst_.st_uid != st.st_uid)
            return refusal::kind::link_in_foreign_dir;
        bool shared = (curst_.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        bool kept = (curst_.st_mode & S_ISVTX) && (st.st_uid == 0 || st.st_uid == curst_.st_uid);
        return shared && !kept ? refusal::kind::link_in_shared_dir : refusal::kind::none;
    }

    // The link st, at here: its target's names walked next, from "/" if it
    // is absolute, then a step that judges where it led.
    std::optional<walkres> follow(const ufd& link, const struct stat& st, const std::string& here)
    {
        if (refusal::kind k = placed(st); k != refusal::kind::none) {
            why_ = {k, here, st.st_uid, curst_.st_uid, 0, curst_.st_mode};
            return walkres::refused;
        }
        if (++links_ > most_links) {
            errno = ELOOP;
            return failed();
        }
        std::string target;
        if (!read_target(link, target))
            return failed();
        step check{std::string(), st.st_uid, here, {}};
        if (st.st_uid != 0 && st.st_uid != caller_) {
            check.refused = {refusal::kind::link_leads_elsewhere,
                             here,
                             st.st_uid,
                             curst_.st_uid,
                             0,
                             curst_.st_mode};
            judging_.push_back(check.refused);
        }
        auto first = todo_.insert(todo_.begin(), std::move(check));
        names_of(target, todo_, first);
        if (target[0] == '/' && !root_dir(cur_, curst_, shown_))
            return failed();
        return {};
    }

    // What the link says; false with errno set (an empty one is ENOENT).
    static bool read_target(const ufd& link, std::string& target)
    {
        char buf[PATH_MAX];
        ssize_t n = ::readlinkat(link.get(), "", buf, sizeof buf);
        if (n < 0)
            return false;
        if (n == 0 || static_cast<std::size_t>(n) == sizeof buf) {
            errno = n == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        target.assign(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Into next, which is no link, named name, at here.
    void descend(ufd next, const struct stat& st, std::string here, std::string name)
    {
        shown_ = std::move(here);
        parent_ = std::move(cur_);
        lastname_ = std::move(name);
        cur_ = std::move(next);
        curst_ = st;
    }

    refusal& why_;
    std::deque<step> todo_;
    ufd cur_; // the directory (or, at the end, the file) reached
    struct stat curst_ {};
    std::string shown_; // the path to cur_ as walked, for messages
    ufd parent_;
    std::string lastname_;
    int links_ = 0;
    const uid_t caller_ = ::geteuid();
    // The links being walked that only lead where their owner owns.
    std::vector<refusal> judging_;
};

} // namespace

walkres walkpath(const char* path, pathnode& at, refusal& why)
{
    at = pathnode{};
    if (!*path) {
        errno = ENOENT;
        return walkres::failed;
    }
    walker w(why);
    if (!w.start(path))
        return walkres::failed;
    while (w.more())
        if (std::optional<walkres> end = w.next(at))
            return *end;
    return w.arrived(at);
}

refusal linkcheck(const pathnode& at, const char* path)
{
    if (at.st.st_nlink <= 1)
        return {};
    struct stat d {};
    if (!at.dir || ::fstat(at.dir.get(), &d) != 0)
        return {refusal::kind::links_unchecked, path, at.st.st_uid, 0, at.st.st_nlink};
    if (d.st_uid != 0 && d.st_uid != at.st.st_uid)
        return {refusal::kind::links_foreign_dir,
                path,
                at.st.st_uid,
                d.st_uid,
                at.st.st_nlink,
                d.st_mode};
    if (d.st_mode & (S_IWGRP | S_IWOTH))
        return {refusal::kind::links_shared_dir,
                path,
                at.st.st_uid,
                d.st_uid,
                at.st.st_nlink,
                d.st_mode};
    return {};
}

int openwalked(const pathnode& at, int flags)
{
    flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    char self[32];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", at.node.get());
    int fd = no_eintr([&] { return ::open(self, flags); });
    if (fd >= 0 || errno != ENOENT || !at.dir)
        return fd;
    // No /proc: by its name in its directory, and only if that is still it:
    // looked at as a path first, so that nothing else renamed onto the name
    // (a FIFO whose reader an open would wake) is opened; then opened and
    // compared again before anything is done through it.
    auto same = [&](int f) {
        struct stat st {};
        return ::fstat(f, &st) == 0 && same_file(st, at.st);
    };
    ufd look(openpath(at.dir.get(), at.name.c_str()));
    if (!look)
        return -1;
    if (!same(look.get())) {
        errno = EXDEV;
        return -1;
    }
    fd = no_eintr([&] { return ::openat(at.dir.get(), at.name.c_str(), flags | O_NOFOLLOW); });
    if (fd < 0) {
        if (errno == ELOOP)
            errno = EXDEV; // a link renamed onto the name since it was looked at
        return -1;
    }
    if (!same(fd)) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

int lookat(const std::string& dir, const std::string& name, pathnode& at)
{
    at.dir = ufd(no_eintr([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!at.dir)
        return errno;
    at.name = name;
    at.node = ufd(openpath(at.dir.get(), name.c_str()));
    if (!at.node)
        return errno;
    return stat_fd(at.node.get(), at.st);
}

} // namespace platform
