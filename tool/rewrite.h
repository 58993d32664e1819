// One pass over the password file: every line carried over to the temporary
// file, the user's first entry replaced by a new one, or the new entry
// appended when there is none.
#pragma once

#include "platform/textio.h"

#include <string>

namespace tool {

enum class rewritten {
    replaced,    // the user's entry stood in the file and was replaced
    added,       // there was none; the new entry is the last line
    read_failed, // reading the password file failed; the output is partial
    hash_failed, // crypt gave no proper hash; the output is partial
};

// Reads f to its end and writes the new content to tfp. Write errors are
// left on tfp for the caller to check.
rewritten rewrite(platform::tin& f, platform::tout& tfp, const std::string& user,
                  const std::string& pw);

} // namespace tool
