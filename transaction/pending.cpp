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
#include <vector>

namespace transaction {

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

failure unwritten(std::string_view path)
{
    return fault({"Could not write passwd file ", path, ".\n"});
}

failure lost(std::string_view path)
{
    constexpr std::string_view why =
        " cannot be completed: its new content is lost, and the file may be damaged. Restore it "
        "from a backup, then run: pwset --restored ";
    return fault({"An interrupted update of ", path, why, path, "\n"});
}

// A temp file found again, with its status and its proof.
struct recorded_temp {
    struct stat st {};
    purpose proof;
};

// What a temp file must prove it was made for: the password file's owner and
// identity.
struct made_for {
    uid_t owner = 0;
    std::string id;
    bool known = false;
};

made_for identity(const platform::pwpath& pf)
{
    made_for m;
    struct stat st {};
    if (platform::stat_fd(pf.fd.get(), st) != 0)
        return m;
    m.owner = st.st_uid;
    m.id = platform::fileid(pf.fd.get());
    m.known = !m.id.empty();
    return m;
}

// The temp file at `at` (looked at as a path, not yet opened), adopted into
// file if it proves it was made for the password file `m` describes: a temp
// file's name, a regular file with mode 0600 and one link, owned by this
// user or by the password file's owner (who could write the password file
// anyway), and carrying a proof that names that file. Its content is not
// judged here.
bool prove_temp(platform::pathnode& at, const made_for& m, platform::tempfile& file,
                recorded_temp& t)
{
    const struct stat& st = at.st;
    if (!m.known || !platform::tempfile::is_name(at.name) || !S_ISREG(st.st_mode) ||
        (st.st_uid != platform::acting_uid() && st.st_uid != m.owner) ||
        (st.st_mode & 07777) != 0600 || st.st_nlink != 1)
        return false;
    platform::ufd fd(platform::openwalked(at, O_RDONLY));
    if (!fd)
        return false;
    std::string value;
    if (platform::record_get(fd.get(), platform::proof_name, value) != 0 ||
        !parse(value, t.proof) || t.proof.file != m.id)
        return false;
    t.st = st;
    file.adopt(std::move(at.dir), std::move(at.name), std::move(fd));
    return true;
}

// The temp file the record names, if it is the recorded inode and proves it
// was made for pf.
bool find_temp(const intent& in, const platform::pwpath& pf, platform::tempfile& file,
               recorded_temp& t)
{
    std::size_t slash = in.temp.rfind('/');
    if (in.temp.empty() || in.temp[0] != '/' || slash == std::string::npos)
        return false;
    std::string dir = slash ? in.temp.substr(0, slash) : "/";
    std::string name = in.temp.substr(slash + 1);
    if (!platform::tempfile::is_name(name))
        return false;
    platform::pathnode at;
    if (platform::lookat(dir, name, at) != 0 || at.st.st_ino != in.temp_ino)
        return false;
    return prove_temp(at, identity(pf), file, t);
}

// Calls f(file, t) for each temp file in the current directory that proves
// it was made for pf, until f returns false.
template <class F> void each_proven_here(const platform::pwpath& pf, F f)
{
    std::vector<std::string> names;
    if (platform::tempnames_here(names) != 0 || names.empty())
        return;
    made_for m = identity(pf);
    for (std::string& name : names) {
        platform::pathnode at;
        platform::tempfile file;
        recorded_temp t;
        if (platform::lookat(".", name, at) == 0 && prove_temp(at, m, file, t) && !f(file, t))
            return;
    }
}

// Whether the proven temp file holds all of the new content its proof
// names: nothing else is ever copied in.
bool complete(const platform::tempfile& file, const recorded_temp& t)
{
    return t.proof.now.size == t.st.st_size && !platform::has_holes(file.fd()) &&
           platform::filesum(file.fd(), t.st.st_size) == t.proof.now.sum;
}

// Removes a proven temp file, and makes its removal durable.
bool remove_temp(platform::tempfile& file)
{
    return file.remove() == 0 && platform::syncdirfd(file.dir(), file.fd()) == 0;
}

// Whether the open file fd, of size bytes, holds exactly c.
bool holds(int fd, off_t size, const content& c)
{
    return c.size >= 0 && size == c.size && platform::filesum(fd, size) == c.sum;
}

// Whether it begins with c and goes on past it: cut to c's size, it would
// hold c exactly.
bool begins_with(int fd, off_t size, const content& c)
{
    return c.size >= 0 && c.size < size && platform::filesum(fd, c.size) == c.sum;
}

// What an update recorded on the password file comes to.
enum class remedy {
    none,    // no record: none was under way
    tidy,    // the file is its new content: only the record and the temp file go
    copy,    // the proven temp file holds the new content: it is copied in
    cut_new, // the file begins with the new content (its old tail not yet cut): cut to it
    never,   // the file is its old content: the update never began
    cut_old, // the file begins with its old content (grown, not yet written): cut to it
    lost,    // the file may be torn, and nothing proves what it should hold
};

struct diagnosis {
    remedy what = remedy::none;
    off_t length = 0; // what a cut leaves
    bool proven = false;
    recorded_temp t;  // the recorded temp file, where proven
    std::string temp; // its recorded path, as messages name it
    failure refusal;  // why, where lost
};

// What the file, of size bytes, holds against the contents the record or
// the temp file's proof names: the remedy proven (and what a cut leaves),
// or lost. A proof is set by the temp file's owner alone; the record by
// whoever may write the password file. Each content is the one a cut may
// leave, never anything the checksum does not prove.
void judge_content(int fd, off_t size, const intent& in, const platform::tempfile& file,
                   diagnosis& d)
{
    const content& old = d.proven ? d.t.proof.old : in.old;
    const content& now = d.proven ? d.t.proof.now : in.now;
    // The new content first: where one content begins the other, both match.
    if (holds(fd, size, now)) {
        d.what = remedy::tidy;
    } else if (d.proven && complete(file, d.t)) {
        d.what = remedy::copy;
    } else if (begins_with(fd, size, now)) {
        d.what = remedy::cut_new;
        d.length = now.size;
    } else if (holds(fd, size, old)) {
        d.what = remedy::never;
    } else if (begins_with(fd, size, old)) {
        d.what = remedy::cut_old;
        d.length = old.size;
    } else {
        d.what = remedy::lost;
    }
}

// A record that cannot even be read (err): nothing can tell what the file
// should hold.
diagnosis unreadable_record(const platform::pwpath& pf, int err)
{
    diagnosis d;
    d.what = remedy::lost;
    d.refusal = lost(pf.path);
    d.refusal.note = "the record of an update under way on " + pf.path +
                     " cannot be read: " + std::strerror(err) + "\n";
    return d;
}

// Looks at the record on pf, the temp file it names (adopted into file where
// proven) and what the file holds, and says what is to be done. Reads only.
diagnosis diagnose(const platform::pwpath& pf, platform::tempfile& file)
{
    diagnosis d;
    std::string value;
    if (int err = platform::record_get(pf.fd.get(), platform::record_name, value))
        return platform::no_record(err) ? d : unreadable_record(pf, err);
    d.what = remedy::lost;
    d.refusal = lost(pf.path);
    intent in;
    if (!parse(value, in))
        return d;
    struct stat st {};
    if (platform::stat_fd(pf.fd.get(), st) != 0) {
        d.refusal = unreadable(pf.path);
        return d;
    }
    d.temp = in.temp;
    d.proven = find_temp(in, pf, file, d.t);
    judge_content(pf.fd.get(), st.st_size, in, file, d);
    if (d.what != remedy::lost)
        d.refusal = {};
    return d;
}

std::string never_began(const std::string& path)
{
    return std::string("an interrupted update of ") + path + " never began; nothing was changed\n";
}

// The password file's whole content, summed when first asked for.
class held_content {
  public:
    explicit held_content(const platform::pwpath& pf) : pf_(pf) {}
    // Whether it is c, or d.
    bool either(const content& c, const content& d)
    {
        if (!summed_) {
            summed_ = true;
            struct stat st {};
            if (platform::stat_fd(pf_.fd.get(), st) == 0)
                held_ = {st.st_size, platform::filesum(pf_.fd.get(), st.st_size)};
        }
        return held_.size >= 0 && !held_.sum.empty() && (c == held_ || d == held_);
    }

  private:
    const platform::pwpath& pf_;
    bool summed_ = false;
    content held_;
};

// The temp files in the current directory that no record names any more
// (a run killed before it set its record, or after it removed it): each
// that proves it was made for pf and whose old or new content pf holds
// exactly can no longer be of use, and goes. With both locks held, no live
// run of pf is making one. A removal is not flushed: a temp file that comes
// back after a power loss goes again.
void sweep(const platform::pwpath& pf, voice v)
{
    held_content held(pf);
    each_proven_here(pf, [&](platform::tempfile& file, const recorded_temp& t) {
        if (held.either(t.proof.old, t.proof.now) && file.remove() == 0 && v == voice::options)
            warn(v, std::string("removed ") + file.name() +
                        ", a temp file an interrupted update of " + pf.path + " left\n");
        return true;
    });
}

// The file written as the interrupted run would have: the proven temp
// file copied in (reserve, copy, cut, flush), or only the cut and the
// flush. The record stays until then.
failure written_back(const platform::pwpath& pf, const diagnosis& d, const platform::tempfile& file)
{
    hold_interrupts h;
    platform::ufd wfd;
    if (int err = platform::reopenwrite(pf, wfd))
        return unwritable(pf.path, err);
    int err = d.what == remedy::copy ? platform::filecopy(file.fd(), wfd.get())
                                     : platform::filecut(wfd.get(), d.length);
    if (err == 0)
        err = wfd.close();
    if (err == 0)
        return {};
    // The recorded path is the record's, which whoever may write the file
    // may have written: shown escaped.
    failure f = d.what == remedy::copy ? kept_in(pf.path, shown(d.temp)) : unwritten(pf.path);
    f.note = std::strerror(err);
    return f;
}

// An interrupted update completed by a copy or a cut; then its record and
// its temp file go, and what was done is said.
failure completed(const platform::pwpath& pf, const diagnosis& d, platform::tempfile& file)
{
    if (failure f = written_back(pf, d, file))
        return f;
    unmark(pf);
    if (d.what == remedy::copy) {
        if (!remove_temp(file))
            return temp_left(shown(d.temp));
    } else if (d.proven) {
        (void)remove_temp(file); // made for this file, and short of its content
    }
    if (d.what == remedy::cut_old)
        warn(voice::options, never_began(pf.path));
    else
        (void)say({"Completed an interrupted update of ", pf.path, ".\n"});
    return {};
}

// What d found done to pf: nothing (none was under way), the refusal (the
// file may be torn), or the update's end made.
failure remedied(const platform::pwpath& pf, const diagnosis& d, platform::tempfile& file)
{
    switch (d.what) {
    case remedy::none:
        return {};
    case remedy::lost:
        return d.refusal;
    case remedy::tidy:
        // The update had finished; only its clean-up had not.
        if (d.proven)
            (void)remove_temp(file);
        unmark(pf);
        return {};
    case remedy::never:
        // Nothing of it reached the file, and what would have is gone.
        if (d.proven)
            (void)remove_temp(file); // made for this file, and short of its content
        unmark(pf);
        warn(voice::options, never_began(pf.path));
        return {};
    case remedy::copy:
    case remedy::cut_new:
    case remedy::cut_old:
        break;
    }
    return completed(pf, d, file);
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
        // only its new content is of use, to tell an update that had
        // finished, or one whose file begins with it.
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

int prove(const platform::pwpath& pf, int tfd, const content& old, const content& now)
{
    purpose p{platform::fileid(pf.fd.get()), old, now};
    if (p.file.empty())
        return 0; // no identity to name: nothing can prove it
    int err = platform::record_set(tfd, platform::proof_name, format(p));
    // Without it the record still tells the next run not to build on a torn
    // file; it only cannot complete it.
    return platform::no_record(err) ? 0 : err;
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

bool orphans_here(const platform::pwpath& pf)
{
    held_content held(pf);
    bool any = false;
    each_proven_here(pf, [&](platform::tempfile&, const recorded_temp& t) {
        any = held.either(t.proof.old, t.proof.now);
        return !any;
    });
    return any;
}

failure finish_interrupted(const platform::pwpath& pf, voice v)
{
    platform::tempfile file;
    diagnosis d = diagnose(pf, file);
    if (failure f = remedied(pf, d, file))
        return f;
    sweep(pf, v);
    return {};
}

failure foresee_interrupted(const platform::pwpath& pf, foreseen& out)
{
    diagnosis d = diagnose(pf, out.temp);
    const std::string completed =
        "an interrupted update of " + pf.path + " would be completed first\n";
    switch (d.what) {
    case remedy::none:
    case remedy::tidy:
        break;
    case remedy::lost:
        return d.refusal;
    case remedy::copy:
        warn(voice::options, completed);
        out.from_temp = true;
        break;
    case remedy::cut_new:
        warn(voice::options, completed);
        out.size = d.length;
        break;
    case remedy::never:
        warn(voice::options, never_began(pf.path));
        break;
    case remedy::cut_old:
        warn(voice::options, never_began(pf.path));
        out.size = d.length;
        break;
    }
    return {};
}

failure clear_interrupted(const platform::pwpath& pf, bool& recorded)
{
    std::string value;
    int err = platform::record_get(pf.fd.get(), platform::record_name, value);
    recorded = !platform::no_record(err);
    if (recorded) {
        intent in;
        platform::tempfile file;
        recorded_temp t;
        if (err == 0 && parse(value, in) && find_temp(in, pf, file, t) && !remove_temp(file))
            return temp_left(shown(in.temp));
        if (int gone = platform::record_remove(pf.fd.get(), platform::record_name);
            (gone != 0 && !platform::no_record(gone)) || platform::fsyncall(pf.fd.get()) != 0)
            return unwritten(pf.path);
    }
    sweep(pf, voice::options);
    return {};
}

} // namespace transaction
