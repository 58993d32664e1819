// Temp files: "NNNNNNNN.tmp" (eight decimal digits), this run's own in the
// current directory, or one that a recorded update left, found again.
#pragma once

#include "platform/fd.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One temp file: it knows its directory, its name and its absolute path,
// and removes only the very file it is. This run's own (made) is the one the
// interrupt handler removes (remove_live; a run makes one at a time) and,
// unless kept, goes when this does; one found again (adopted) goes only when
// asked.
class tempfile {
  public:
    tempfile() = default;
    ~tempfile();
    tempfile(const tempfile&) = delete;
    tempfile& operator=(const tempfile&) = delete;

    // Creates this run's temp file in the current directory, for reading
    // and writing, with mode 0600 whatever the umask (never more): made
    // exclusively, so that a name that exists (a file, a directory or a
    // symlink, dangling or not) is skipped, never followed or truncated.
    // The numbers are tried from one that differs between processes and
    // runs on. 0, or the errno; EEXIST when every name tried was taken.
    int make();

    // Takes on a temp file found again: its directory, its name there, and
    // the file, open.
    void adopt(ufd dir, std::string name, ufd file);

    int fd() const { return file_.get(); }
    int dir() const { return dir_.get(); }
    // "./NNNNNNNN.tmp" for this run's own; the bare name for one found.
    const char* name() const { return shown_.c_str(); }
    // Its absolute path; empty if the current directory has none.
    const std::string& path() const { return path_; }

    // Removes it if its name still names it: 0 once it is gone (or its name
    // names something else now), else the errno. Signals wait meanwhile.
    int remove();
    // It holds what must not be lost: it stays, and no handler removes it.
    void keep();

    // Removes this run's own temp file, if there is one and it is still
    // this run's to remove. Safe in a signal handler.
    static void remove_live();

    // Whether name is one a run gives its temp file: eight digits and
    // ".tmp".
    static bool is_name(std::string_view name);

  private:
    // make(), its numbers tried from start on; a test reaches it through
    // tempfile_numbering.
    int make(unsigned long start);
    friend struct tempfile_numbering;

    // The file fd just made as name ("./NNNNNNNN.tmp") in here, the current
    // directory cwd: this run's own, and the handler's to remove. Signals
    // held; nothing here fails or allocates (the room was made first).
    void take(ufd here, int fd, const char (&name)[16], const std::string& cwd);

    // No longer this run's to remove: the handler lets it be. Signals held.
    void forget();

    ufd dir_;
    ufd file_;
    std::string shown_;
    std::string path_;
    bool own_ = false; // made here, and still to be removed when this goes
};

// The names in the current directory that are temp files' names (of
// anything: the caller looks at what they name); 0, or the errno.
int tempnames_here(std::vector<std::string>& names);

// The current directory's absolute path, for messages ("." if it has none).
std::string current_dir();

} // namespace platform
