#include "tool/pending.h"
#include "tool/messages.h"

#include "platform/checksum.h"
#include "platform/fd.h"
#include "platform/filecopy.h"
#include "platform/record.h"
#include "platform/safepath.h"
#include "platform/sync.h"
#include "tool/interrupt.h"
#include "tool/say.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {

constexpr std::string_view version = "pwset-pending-1";

bool number(std::string_view& text, unsigned long long& v)
{
    std::size_t sp = text.find(' ');
    if (sp == 0 || sp == std::string_view::npos)
        return false;
    std::string digits(text.substr(0, sp));
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    v = std::strtoull(digits.c_str(), nullptr, 10);
    text.remove_prefix(sp + 1);
    return errno == 0;
}

failure lost(const char* path)
{
    constexpr std::string_view why =
        " cannot be completed: its new content is lost, and the file may be damaged. Restore it "
        "from a backup, then run: pwset --restored ";
    return fault({"An interrupted update of ", path, why, path, "\n"});
}

// The recorded temp file, held by its directory, if its name still holds
// the recorded inode.
struct recorded_temp {
    platform::ufd dir;
    std::string name;
    platform::ufd fd;
};

// Whether name is one a run gives its temp file: eight digits and ".tmp".
bool tempname(const std::string& name)
{
    return name.size() == 12 && name.compare(8, 4, ".tmp") == 0 &&
           name.find_first_not_of("0123456789") == 8;
}

// The record is on a file its owner may write, so whoever owns the password
// file could have written it: the file it names is trusted, read or removed
// only if it is one a run of this user made (a temp file's name, a regular
// file of this user's with mode 0600 and one link) and the recorded inode,
// looked at as a path before it is opened at all.
bool find_temp(const intent& in, recorded_temp& t)
{
    std::size_t slash = in.temp.rfind('/');
    if (in.temp.empty() || in.temp[0] != '/' || slash == std::string::npos)
        return false;
    std::string dir = slash ? in.temp.substr(0, slash) : "/";
    t.name = in.temp.substr(slash + 1);
    if (!tempname(t.name))
        return false;
    platform::pathnode at;
    at.dir = platform::ufd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.dir)
        return false;
    at.name = t.name;
    at.node =
        platform::ufd(::openat(at.dir.get(), t.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!at.node || ::fstat(at.node.get(), &at.st) != 0)
        return false;
    const struct stat& st = at.st;
    if (!S_ISREG(st.st_mode) || st.st_dev != in.dev || st.st_ino != in.ino ||
        st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 || st.st_nlink != 1)
        return false;
    t.fd = platform::ufd(platform::openwalked(at, O_RDONLY));
    t.dir = std::move(at.dir);
    return static_cast<bool>(t.fd);
}

// Removes the recorded temp file, and makes its removal durable.
bool remove_temp(recorded_temp& t)
{
    struct stat now {};
    struct stat mine {};
    if (::fstat(t.fd.get(), &mine) != 0 ||
        ::fstatat(t.dir.get(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != mine.st_dev || now.st_ino != mine.st_ino)
        return true; // no longer its name: nothing of ours to remove
    if (::unlinkat(t.dir.get(), t.name.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    return platform::syncdirfd(t.dir.get(), t.fd.get());
}

} // namespace

std::string format(const intent& in)
{
    return std::string(version) + " " + std::to_string(in.dev) + " " + std::to_string(in.ino) +
           " " + std::to_string(in.size) + " " + in.sum + " " + in.temp;
}

bool parse(const std::string& text, intent& in)
{
    std::string_view t = text;
    if (t.substr(0, version.size() + 1) != std::string(version) + " ")
        return false;
    t.remove_prefix(version.size() + 1);
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    unsigned long long size = 0;
    if (!number(t, dev) || !number(t, ino) || !number(t, size) || size > LLONG_MAX)
        return false;
    if (t.size() < 33 || t[32] != ' ' ||
        t.substr(0, 32).find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return false;
    in.dev = static_cast<dev_t>(dev);
    in.ino = static_cast<ino_t>(ino);
    in.size = static_cast<off_t>(size);
    in.sum = t.substr(0, 32);
    in.temp = t.substr(33);
    return true;
}

marked mark(const platform::pwpath& pf, int tfd, const char* name, const std::string& sum)
{
    intent in;
    struct stat st {};
    if (::fstat(tfd, &st) != 0)
        return marked::unsupported;
    in.dev = st.st_dev;
    in.ino = st.st_ino;
    in.size = st.st_size;
    in.sum = sum;
    char cwd[PATH_MAX];
    // Without a path the record still tells the next run not to build on a
    // torn file; it only cannot complete it.
    if (::getcwd(cwd, sizeof cwd) && cwd[0] == '/')
        in.temp = std::string(cwd) + (cwd[1] ? "/" : "") + (name[0] == '.' ? name + 2 : name);
    if (platform::record_set(pf.fd.get(), format(in)) != platform::recres::ok)
        return marked::unsupported; // never a reason to fail a run
    return platform::fsyncall(pf.fd.get()) ? marked::set : marked::failed;
}

void unmark(const platform::pwpath& pf)
{
    // Left behind, it is found with the file complete and taken away then.
    (void)platform::record_remove(pf.fd.get());
}

bool marked_pending(const platform::pwpath& pf)
{
    std::string value;
    platform::recres r = platform::record_get(pf.fd.get(), value);
    return r == platform::recres::ok || r == platform::recres::failed;
}

failure finish_interrupted(const char* path, const platform::pwpath& pf)
{
    std::string value;
    switch (platform::record_get(pf.fd.get(), value)) {
    case platform::recres::none:
    case platform::recres::unsupported:
        return {};
    case platform::recres::failed:
        return lost(path);
    case platform::recres::ok:
        break;
    }
    intent in;
    if (!parse(value, in))
        return lost(path);
    struct stat st {};
    if (::fstat(pf.fd.get(), &st) != 0)
        return unreadable(path);
    recorded_temp t;
    bool have_temp = find_temp(in, t);
    // The update had finished; only its clean-up had not.
    if (st.st_size == in.size && platform::filesum(pf.fd.get(), in.size) == in.sum) {
        if (have_temp)
            (void)remove_temp(t);
        unmark(pf);
        return {};
    }
    struct stat ts {};
    if (!have_temp || ::fstat(t.fd.get(), &ts) != 0 || ts.st_size != in.size ||
        platform::filesum(t.fd.get(), in.size) != in.sum)
        return lost(path);
    {
        // As the interrupted run would have: reserve, copy, cut, flush.
        hold_interrupts h;
        platform::ufd wfd(platform::reopenwrite(pf));
        if (!wfd)
            return unopenable(path, "writing");
        if (!platform::filecopy(t.fd.get(), wfd.get()) || !wfd.close())
            return kept_in(path, in.temp);
    }
    unmark(pf);
    if (!remove_temp(t))
        return temp_left(in.temp);
    (void)say({"Completed an interrupted update of ", path, ".\n"});
    return {};
}

failure clear_interrupted(const char* path, const platform::pwpath& pf)
{
    std::string value;
    platform::recres r = platform::record_get(pf.fd.get(), value);
    if (r == platform::recres::none || r == platform::recres::unsupported) {
        (void)say({"No interrupted update is recorded on ", path, ".\n"});
        return {};
    }
    intent in;
    recorded_temp t;
    if (r == platform::recres::ok && parse(value, in) && find_temp(in, t) && !remove_temp(t))
        return temp_left(in.temp);
    if (platform::record_remove(pf.fd.get()) == platform::recres::failed ||
        !platform::fsyncall(pf.fd.get()))
        return fault({"Could not write passwd file ", path, ".\n"});
    (void)say({"Cleared the record of an interrupted update of ", path, ".\n"});
    return {};
}

} // namespace tool
