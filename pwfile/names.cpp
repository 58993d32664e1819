#include "pwfile/names.h"

#include "pwfile/methods.h"

namespace pwfile {

const char* badname(std::string_view user)
{
    if (user.size() > 255)
        return "User name is longer than 255 characters.\n";
    // One look at each byte (a batch checks thousands of names).
    bool separator = false;
    bool nul = false;
    for (char c : user) {
        separator |= c == ':' || c == '\r' || c == '\n' || c == '\x04';
        nul |= c == '\0';
    }
    // ":" would let the name choose the hash of another user's entry; a line
    // end would inject lines.
    if (separator)
        return "User name must not contain ':' or a line end.\n";
    // Such a line is a comment: the user could never have an entry.
    if (!user.empty() && user[0] == '#')
        return "User name must not begin with '#'.\n";
    // Only a batch line can hold one; no entry can.
    if (nul)
        return "User name must not contain a NUL byte.\n";
    return nullptr;
}

const char* badpassword(std::string_view pw)
{
    if (pw.size() > max_password)
        return "Password is longer than 511 characters.\n";
    if (pw.find('\0') != std::string_view::npos)
        return "Password must not contain a NUL byte.\n";
    return nullptr;
}

} // namespace pwfile
