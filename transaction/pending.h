// The record of an update under way. The copy back overwrites the password
// file in place, so a power loss or a crash in the middle of it can leave
// the file torn: some pages new, some old. Before its first byte is
// overwritten, a run records on the password file itself which temp file
// holds the new content, and what the old and the new content are (size
// and checksum); the record goes once the file is complete on disk. Every
// later run that finds a record completes that update from the temp file,
// or, when the new content can no longer be had, refuses to build on the
// file.
//
// Whoever may write the password file may write its record, copy one from
// another site's file or forge one. So the record only says where to look:
// a temp file is read, copied in or removed only if it carries the proof
// of what it is for (user.pwset.for, which only the temp file's owner can
// set), naming this very password file by its identity, and holds the
// content that proof names.
#pragma once

#include "platform/filecheck.h"
#include "platform/tempfile.h"
#include "transaction/say.h"

#include <string>
#include <sys/types.h>

namespace tool {

// A file's content as a record names it.
struct content {
    off_t size = -1; // -1: not known (a record of an older pwset)
    std::string sum; // platform::checksum::hex
    bool operator==(const content&) const = default;
};

// What a record on the password file says.
struct intent {
    std::string temp; // the temp file's absolute path (empty if it had none)
    ino_t temp_ino = 0;
    content old;
    content now;
};

// What a temp file's proof says it holds.
struct purpose {
    std::string file; // platform::fileid of the password file
    content old;
    content now;
};

std::string format(const intent& in);
bool parse(const std::string& text, intent& in);
std::string format(const purpose& p);
bool parse(const std::string& text, purpose& p);

enum class marked {
    set,         // on disk
    unsupported, // the file system keeps no such records: on without one
    failed,      // it could not be written or flushed
};

// Writes on the temp file tfd, before it is flushed, the proof that it
// holds the new content `now` of pf, whose content was `old`.
marked prove(const platform::pwpath& pf, int tfd, const content& old, const content& now);

// Records on pf, on disk, that the temp file holds its new content: 0 once
// it is there, or where the file system keeps no records (ENOTSUP: the run
// goes on without one); else the errno that kept it from being set or
// flushed (ENOSPC, EDQUOT, EIO...), and the file must not be touched.
int mark(const platform::pwpath& pf, const platform::tempfile& temp, const content& old,
         const content& now);

// Removes the record once the password file is complete on disk.
void unmark(const platform::pwpath& pf);

// True if pf carries a record (or one that cannot even be read).
bool marked_pending(const platform::pwpath& pf);

// With both locks held, before the file is read: completes an interrupted
// update recorded on pf, saying so, or refuses when its new content is lost.
failure finish_interrupted(const char* path, const platform::pwpath& pf);

// The documented way out after a lost update: the file has been restored
// from a backup, and the record goes, with the partial temp file it names
// if that proves it was made for this file.
failure clear_interrupted(const char* path, const platform::pwpath& pf);

} // namespace tool
