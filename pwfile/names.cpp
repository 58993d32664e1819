#include "pwfile/names.h"

#include "pwfile/methods.h"

namespace pwfile {

fault badname(std::string_view user)
{
    if (user.size() > longest_name)
        return fault::name_too_long;
    // One look at each byte (a batch checks thousands of names).
    bool separator = false;
    bool nul = false;
    for (char c : user) {
        separator |= c == ':' || c == '\r' || c == '\n' || c == '\x04';
        nul |= c == '\0';
    }
    if (separator)
        return fault::name_separator;
    if (!user.empty() && user[0] == '#')
        return fault::name_comment;
    if (nul)
        return fault::name_nul;
    return fault::none;
}

fault badpassword(std::string_view pw)
{
    if (pw.size() > max_password)
        return fault::password_too_long;
    if (pw.find('\0') != std::string_view::npos)
        return fault::password_nul;
    return fault::none;
}

} // namespace pwfile
