// The password file opened as every form reads it, or what keeps it from
// being opened, said for whoever can mend it.
#pragma once

#include "platform/filecheck.h"
#include "transaction/say.h"

namespace transaction {

// Opens the password file at path into f (the path rule, a regular file
// with no holes; with create, a missing one is made; with write, for
// writing too), or says why not.
failure open_pwfile(const char* path, bool create, platform::pwpath& f, bool write = false);

} // namespace transaction
