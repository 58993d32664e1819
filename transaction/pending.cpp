#include "transaction/pending.h"
#include "transaction/messages.h"

#include "platform/checksum.h"
#include "platform/fd.h"
#include "platform/filecopy.h"
#include "platform/fileid.h"
#include "platform/record.h"
#include "platform/safepath.h"
#include "platform/sync.h"
#include "platform/tempfile.h"
#include "transaction/interrupt.h"
#include "transaction/say.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {

constexpr std::string_view record_version = "pwset-pending-2";
constexpr std::string_view older_record = "pwset-pending-1"; // named the device, proved nothing
constexpr std::string_view proof_version = "pwset-for-1";

// The words of a record, each ended by one space, and what is left.
class words {
  public:
    explicit words(std::string_view t) : t_(t) {}
    bool word(std::string_view& w)
    {
        std::size_t sp = t_.find(' ');
        if (sp == 0 || sp == std::string_view::npos)
            return false;
        w = t_.substr(0, sp);
        t_.remove_prefix(sp + 1);
        return true;
    }
    template <class N> bool number(N& v)
    {
        std::string_view w;
        if (!word(w))
            return false;
        auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        return ec == std::errc() && end == w.data() + w.size() && v >= 0;
    }
    bool sum(std::string& s)
    {
        std::string_view w;
        if (!word(w) || w.size() != 32 || w.find_first_not_of("0123456789abcdef") != w.npos)
            return false;
        s = w;
        return true;
    }
    // A content's size and sum, or "- -" where it is not known.
    bool content_of(content& c)
    {
        if (t_.substr(0, 4) == "- - ") {
            t_.remove_prefix(4);
            c = content{};
            return true;
        }
        return number(c.size) && sum(c.sum);
    }
    std::string_view rest() const { return t_; }

  private:
    std::string_view t_;
};

std::string formatted(const content& c)
{
    if (c.size < 0)
        return "- -";
    return std::to_string(c.size) + " " + c.sum;
}

failure lost(const char* path)
{
    constexpr std::string_view why =
        " cannot be completed: its new content is lost, and the file may be damaged. Restore it "
        "from a backup, then run: pwset --restored ";
    return fault({"An interrupted update of ", path, why, path, "\n"});
}

// The recorded temp file, found again, with its status and its proof.
struct recorded_temp {
    platform::tempfile file;
    struct stat st {};
    purpose proof;
};

// Whether name is one a run gives its temp file: eight digits and ".tmp".
bool tempname(const std::string& name)
{
    return name.size() == 12 && name.compare(8, 4, ".tmp") == 0 &&
           name.find_first_not_of("0123456789") == 8;
}

// The temp file the record names, if it proves it was made for the password
// file pf: a temp file's name, the recorded inode, a regular file with mode
// 0600 and one link, owned by this user or by the password file's owner
// (who could write the password file anyway), looked at as a path before it
// is opened, and carrying a proof that names pf. Its content is not judged
// here.
bool find_temp(const intent& in, const platform::pwpath& pf, recorded_temp& t)
{
    std::size_t slash = in.temp.rfind('/');
    if (in.temp.empty() || in.temp[0] != '/' || slash == std::string::npos)
        return false;
    std::string dir = slash ? in.temp.substr(0, slash) : "/";
    std::string name = in.temp.substr(slash + 1);
    if (!tempname(name))
        return false;
    platform::pathnode at;
    if (platform::lookat(dir, name, at) != 0)
        return false;
    const struct stat& st = at.st;
    struct stat pst {};
    if (platform::stat_fd(pf.fd.get(), pst) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || st.st_ino != in.temp_ino ||
        (st.st_uid != platform::acting_uid() && st.st_uid != pst.st_uid) ||
        (st.st_mode & 07777) != 0600 || st.st_nlink != 1)
        return false;
    platform::ufd fd(platform::openwalked(at, O_RDONLY));
    if (!fd)
        return false;
    std::string value;
    if (platform::record_get(fd.get(), platform::proof_name, value) != 0 || !parse(value, t.proof))
        return false;
    std::string id = platform::fileid(pf.fd.get());
    if (id.empty() || t.proof.file != id)
        return false;
    t.st = st;
    t.file.adopt(std::move(at.dir), name, std::move(fd));
    return true;
}

// Whether the proven temp file holds all of the new content its proof
// names: nothing else is ever copied in.
bool complete(const recorded_temp& t)
{
    return t.proof.now.size == t.st.st_size && !platform::has_holes(t.file.fd()) &&
           platform::filesum(t.file.fd(), t.st.st_size) == t.proof.now.sum;
}

// Removes the recorded temp file, and makes its removal durable.
bool remove_temp(recorded_temp& t)
{
    return t.file.remove() == 0 && platform::syncdirfd(t.file.dir(), t.file.fd()) == 0;
}

// Whether the open file fd holds exactly c.
bool holds(int fd, off_t size, const content& c)
{
    return c.size >= 0 && size == c.size && platform::filesum(fd, size) == c.sum;
}

} // namespace

std::string format(const intent& in)
{
    return std::string(record_version) + " " + std::to_string(in.temp_ino) + " " +
           formatted(in.old) + " " + formatted(in.now) + " " + in.temp;
}

bool parse(const std::string& text, intent& in)
{
    words w(text);
    std::string_view version;
    if (!w.word(version))
        return false;
    in = intent{};
    if (version == older_record) {
        // Its device number and inode named a temp file that proves nothing:
        // only its new content is of use, to tell an update that had finished.
        unsigned long long dev = 0;
        if (!w.number(dev) || !w.number(in.temp_ino) || !w.number(in.now.size) ||
            !w.sum(in.now.sum))
            return false;
        return true;
    }
    if (version != record_version || !w.number(in.temp_ino) || !w.content_of(in.old) ||
        !w.number(in.now.size) || !w.sum(in.now.sum))
        return false;
    in.temp = w.rest();
    return true;
}

std::string format(const purpose& p)
{
    return std::string(proof_version) + " " + formatted(p.old) + " " + formatted(p.now) + " " +
           p.file;
}

bool parse(const std::string& text, purpose& p)
{
    words w(text);
    std::string_view version;
    p = purpose{};
    if (!w.word(version) || version != proof_version || !w.content_of(p.old) ||
        !w.number(p.now.size) || !w.sum(p.now.sum))
        return false;
    p.file = w.rest();
    return !p.file.empty();
}

marked prove(const platform::pwpath& pf, int tfd, const content& old, const content& now)
{
    purpose p{platform::fileid(pf.fd.get()), old, now};
    if (p.file.empty())
        return marked::unsupported;
    int err = platform::record_set(tfd, platform::proof_name, format(p));
    if (err == 0)
        return marked::set;
    // Without it the record still tells the next run not to build on a torn
    // file; it only cannot complete it.
    return platform::no_record(err) ? marked::unsupported : marked::failed;
}

int mark(const platform::pwpath& pf, const platform::tempfile& temp, const content& old,
         const content& now)
{
    intent in;
    struct stat st {};
    if (int err = platform::stat_fd(temp.fd(), st))
        return err;
    in.temp_ino = st.st_ino;
    in.old = old;
    in.now = now;
    // Without a path the record still tells the next run not to build on a
    // torn file; it only cannot complete it.
    in.temp = temp.path();
    int err = platform::record_set(pf.fd.get(), platform::record_name, format(in));
    // A file system may keep too little room for a record with a path near
    // PATH_MAX (ext4: one block, ENOSPC): then it goes without the path,
    // still guarding the file.
    if (err != 0 && err != ENOTSUP && !in.temp.empty()) {
        in.temp.clear();
        err = platform::record_set(pf.fd.get(), platform::record_name, format(in));
    }
    // Only a file system that keeps no records lets the copy go on without
    // one: a full disk, a quota or a failing device would leave nothing to
    // heal a torn file with.
    if (err == ENOTSUP)
        return 0;
    if (err != 0)
        return err;
    return platform::fsyncall(pf.fd.get());
}

void unmark(const platform::pwpath& pf)
{
    // Left behind, it is found with the file complete and taken away then.
    (void)platform::record_remove(pf.fd.get(), platform::record_name);
}

bool marked_pending(const platform::pwpath& pf)
{
    std::string value;
    return !platform::no_record(platform::record_get(pf.fd.get(), platform::record_name, value));
}

failure finish_interrupted(const char* path, const platform::pwpath& pf)
{
    std::string value;
    if (int err = platform::record_get(pf.fd.get(), platform::record_name, value)) {
        if (platform::no_record(err))
            return {};
        failure f = lost(path);
        f.note = std::string("the record of an update under way on ") + path +
                 " cannot be read: " + std::strerror(err) + "\n";
        return f;
    }
    intent in;
    if (!parse(value, in))
        return lost(path);
    struct stat st {};
    if (platform::stat_fd(pf.fd.get(), st) != 0)
        return unreadable(path);
    recorded_temp t;
    bool proven = find_temp(in, pf, t);
    // The update had finished; only its clean-up had not. A temp file goes
    // only if it proves it was made for this file.
    if (holds(pf.fd.get(), st.st_size, proven ? t.proof.now : in.now)) {
        if (proven)
            (void)remove_temp(t);
        unmark(pf);
        return {};
    }
    if (proven && complete(t)) {
        {
            // As the interrupted run would have: reserve, copy, cut, flush.
            hold_interrupts h;
            platform::ufd wfd(platform::reopenwrite(pf));
            if (!wfd)
                return unwritable(path, errno);
            // The recorded path is the record's, which whoever may write
            // the file may have written: shown escaped.
            if (platform::filecopy(t.file.fd(), wfd.get()) != 0 || wfd.close() != 0)
                return kept_in(path, shown(in.temp));
        }
        unmark(pf);
        if (!remove_temp(t))
            return temp_left(shown(in.temp));
        (void)say({"Completed an interrupted update of ", path, ".\n"});
        return {};
    }
    // Nothing of it reached the file, and what would have is gone.
    if (holds(pf.fd.get(), st.st_size, in.old)) {
        if (proven)
            (void)remove_temp(t); // made for this file, and short of its content
        unmark(pf);
        warn(voice::options, std::string("an interrupted update of ") + path +
                                 " never began; nothing was changed\n");
        return {};
    }
    return lost(path);
}

failure clear_interrupted(const char* path, const platform::pwpath& pf)
{
    std::string value;
    int err = platform::record_get(pf.fd.get(), platform::record_name, value);
    if (platform::no_record(err)) {
        (void)say({"No interrupted update is recorded on ", path, ".\n"});
        return {};
    }
    intent in;
    recorded_temp t;
    if (err == 0 && parse(value, in) && find_temp(in, pf, t) && !remove_temp(t))
        return temp_left(shown(in.temp));
    if (int gone = platform::record_remove(pf.fd.get(), platform::record_name);
        (gone != 0 && !platform::no_record(gone)) || platform::fsyncall(pf.fd.get()) != 0)
        return fault({"Could not write passwd file ", path, ".\n"});
    (void)say({"Cleared the record of an interrupted update of ", path, ".\n"});
    return {};
}

} // namespace tool
