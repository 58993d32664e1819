#include "platform/safepath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <fcntl.h>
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

walkres walkpath(const char* path, pathnode& at, refusal& why)
{
    at = pathnode{};
    if (!*path) {
        errno = ENOENT;
        return walkres::failed;
    }
    std::deque<step> todo;
    names_of(path, todo, todo.end());
    ufd cur;
    struct stat curst {};
    std::string shown;
    if (path[0] == '/') {
        if (!root_dir(cur, curst, shown))
            return walkres::failed;
    } else {
        cur = ufd(openpath(AT_FDCWD, ".", O_DIRECTORY));
        if (!cur || ::fstat(cur.get(), &curst) != 0)
            return walkres::failed;
    }
    ufd parent;
    std::string lastname;
    int links = 0;
    const uid_t caller = ::geteuid();
    // The links being walked that only lead where their owner owns: until
    // each is judged, a walk that cannot go on is refused as it would be,
    // so that the refusal tells nothing of what lies behind the link (a
    // want of descriptors or memory tells nothing of it either).
    std::vector<refusal> judging;
    auto failed = [&]() {
        if (judging.empty() || out_of_resources(errno))
            return walkres::failed;
        why = judging.front();
        return walkres::refused;
    };
    while (!todo.empty()) {
        step s = std::move(todo.front());
        todo.pop_front();
        if (s.name.empty()) {
            // The link is walked; what it leads to is cur.
            if (!s.refused)
                continue;
            if (s.link_owner != curst.st_uid) {
                why = s.refused;
                return walkres::refused;
            }
            judging.pop_back();
            continue;
        }
        if (!S_ISDIR(curst.st_mode)) {
            errno = ENOTDIR;
            return failed();
        }
        if (s.name == ".")
            continue;
        ufd next(openpath(cur.get(), s.name.c_str()));
        if (!next) {
            if (errno == ENOENT && todo.empty() && judging.empty()) {
                at.dir = std::move(cur);
                at.name = s.name;
                return walkres::absent;
            }
            return failed();
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0)
            return failed();
        std::string here = join(shown, s.name);
        if (S_ISLNK(st.st_mode)) {
            // Whoever may put a name in the directory can rename into it any
            // link that root or another user once made: a link is followed
            // only where its directory is root's or the link owner's own, and
            // nobody else may write it, or, sticky, keeps a link of root's or
            // its owner's where it is.
            auto refuse = [&](refusal::kind k) {
                why = {k, here, st.st_uid, curst.st_uid, 0, curst.st_mode};
                return walkres::refused;
            };
            if (curst.st_uid != 0 && curst.st_uid != st.st_uid)
                return refuse(refusal::kind::link_in_foreign_dir);
            bool shared = (curst.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            bool kept = (curst.st_mode & S_ISVTX) && (st.st_uid == 0 || st.st_uid == curst.st_uid);
            if (shared && !kept)
                return refuse(refusal::kind::link_in_shared_dir);
            if (++links > most_links) {
                errno = ELOOP;
                return failed();
            }
            char buf[PATH_MAX];
            ssize_t n = ::readlinkat(next.get(), "", buf, sizeof buf);
            if (n < 0)
                return failed();
            if (n == 0 || static_cast<std::size_t>(n) == sizeof buf) {
                errno = n == 0 ? ENOENT : ENAMETOOLONG;
                return failed();
            }
            std::string target(buf, static_cast<std::size_t>(n));
            step check{std::string(), st.st_uid, here, {}};
            if (st.st_uid != 0 && st.st_uid != caller) {
                check.refused = {refusal::kind::link_leads_elsewhere,
                                 here,
                                 st.st_uid,
                                 curst.st_uid,
                                 0,
                                 curst.st_mode};
                judging.push_back(check.refused);
            }
            auto first = todo.insert(todo.begin(), std::move(check));
            names_of(target, todo, first);
            if (target[0] == '/' && !root_dir(cur, curst, shown))
                return failed();
            continue;
        }
        shown = here;
        parent = std::move(cur);
        lastname = s.name;
        cur = std::move(next);
        curst = st;
    }
    at.dir = std::move(parent);
    at.name = lastname;
    at.node = std::move(cur);
    at.st = curst;
    return walkres::ok;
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
