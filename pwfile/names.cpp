#include "pwfile/names.h"

#include "pwfile/methods.h"

namespace pwfile {

namefault badname(std::string_view user)
{
    if (user.size() > longest_name)
        return namefault::too_long;
    // One look at each byte (a batch checks thousands of names).
    bool separator = false;
    bool nul = false;
    for (char c : user) {
        separator |= c == ':' || c == '\r' || c == '\n' || c == '\x04';
        nul |= c == '\0';
    }
    if (separator)
        return namefault::separator;
    if (!user.empty() && user[0] == '#')
        return namefault::comment;
    if (nul)
        return namefault::nul;
    return namefault::none;
}

pwfault badpassword(std::string_view pw)
{
    if (pw.size() > max_password)
        return pwfault::too_long;
    if (pw.find('\0') != std::string_view::npos)
        return pwfault::nul;
    return pwfault::none;
}

} // namespace pwfile
