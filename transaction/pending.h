// The record of an update under way. The copy back overwrites the password
// file in place, so a power loss or a crash in the middle of it can leave
// the file torn: some pages new, some old. Before its first byte is
// overwritten, a run records on the password file itself which temp file
// holds the new content, and what the old and the new content are (size
// and checksum); the record goes once the file is complete on disk. Every
// later run that finds a record completes that update from the temp file;
// where that is gone, cuts the file back to the new or the old content that
// it begins with (a file that grew keeps zeros past its old content until
// written, one that shrank keeps its old tail until cut); and otherwise
// refuses to build on the file. A temp file that no record names any more
// goes once the password file holds its old or its new content.
//
// Whoever may write the password file may write its record, copy one from
// another site's file or forge one. So the record only says where to look:
// a temp file is read, copied in or removed only if it carries the proof
// of what it is for (user.pwset.for, which only the temp file's owner can
// set), naming this very password file by its identity, and holds the
// content that proof names; a cut only ever shortens the file, to a length
// whose content the checksum proves.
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

// True if the current directory holds a temp file that proves it was made
// for pf and whose old or new content pf holds (one that finish_interrupted
// would remove, unless pf changes first).
bool orphans_here(const platform::pwpath& pf);

// With both locks held, before the file is read: completes an interrupted
// update recorded on pf (from its temp file, or by cutting the file back to
// the new content or the old that it begins with), saying so, or refuses
// when the file may be torn and nothing proves what it should hold. Then
// the temp files in the current directory made for pf that pf's content
// shows to be of no more use go, said in voice v (the classic run says
// nothing of them).
failure finish_interrupted(const char* path, const platform::pwpath& pf, voice v);

// What --check reads in place of the password file: the content that
// completing an interrupted update would give.
struct foreseen {
    platform::tempfile temp; // the temp file, adopted
    bool from_temp = false;  // it would be copied in: read it
    off_t size = -1;         // else the file's first size bytes (-1: all of it)
};

// finish_interrupted as --check needs it: what it would do is said, and
// where that content can be read is put in out, or the same refusal is
// returned. Nothing is written.
failure foresee_interrupted(const char* path, const platform::pwpath& pf, foreseen& out);

// The documented way out after a lost update: the file has been restored
// from a backup, and the record goes, with the partial temp file it names
// if that proves it was made for this file; then temp files of no more use,
// as finish_interrupted removes them.
failure clear_interrupted(const char* path, const platform::pwpath& pf);

} // namespace tool
