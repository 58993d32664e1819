// The record of an update under way. The copy back overwrites the password
// file in place, so a power loss or a crash in the middle of it can leave
// the file torn: some pages new, some old. Before its first byte is
// overwritten, a run records on the password file itself which temp file
// holds the new content, with its size and checksum; the record goes once
// the file is complete on disk. Every later run that finds a record
// completes that update from the temp file, or, when the new content can no
// longer be had, refuses to build on the file.
#pragma once

#include "platform/filecheck.h"
#include "tool/say.h"

#include <string>
#include <sys/types.h>

namespace tool {

// What a record says.
struct intent {
    std::string temp; // the temp file's absolute path (empty if it had none)
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::string sum; // platform::checksum::hex of the new content
};

std::string format(const intent& in);
bool parse(const std::string& text, intent& in);

enum class marked {
    set,         // on disk
    unsupported, // the file system keeps no such records: on without one
    failed,      // set, but it could not be flushed
};

// Records that the temp file tfd, ./NAME in the current directory, holds
// the new content of the password file pf, whose checksum is sum.
marked mark(const platform::pwpath& pf, int tfd, const char* name, const std::string& sum);

// Removes the record once the password file is complete on disk.
void unmark(const platform::pwpath& pf);

// True if pf carries a record (or one that cannot even be read).
bool marked_pending(const platform::pwpath& pf);

// With both locks held, before the file is read: completes an interrupted
// update recorded on pf, saying so, or refuses when its new content is lost.
failure finish_interrupted(const char* path, const platform::pwpath& pf);

// The documented way out after a lost update: the file has been restored
// from a backup, and the record (and the partial temp file it names) go.
failure clear_interrupted(const char* path, const platform::pwpath& pf);

} // namespace tool
