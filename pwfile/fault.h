// What pwfile/ refuses or cannot do: one code for all of it, each said by
// one text (transaction/messages.h).
#pragma once

namespace pwfile {

enum class fault {
    none,
    // A user name that cannot be the key of an entry:
    name_too_long,  // over longest_name bytes
    name_separator, // a ':' (it would choose another user's hash) or a line end (it would
                    // inject lines)
    name_comment,   // a first '#': the line would be a comment
    name_nul,       // a NUL byte: only a batch line can hold one, no entry can
    // A password the option forms' methods cannot hash:
    password_too_long, // over max_password bytes
    password_nul,      // a NUL byte
    // A hash that could not be made:
    method_unsupported, // the installed libcrypt does not offer the method
    cost_out_of_range,  // cost is outside [low, high] (0 is always the default)
    hash_failed,        // no random bytes, or crypt gave no proper hash
};

} // namespace pwfile
