#include "pwfile/names.h"

#include "pwfile/format.h"
#include "pwfile/methods.h"

namespace pwfile {

namefault badname(std::string_view user)
{
    if (user.size() > longest_name)
        return namefault::too_long;
    if (!fits_field(user))
        return namefault::separator;
    if (!user.empty() && !is_entry(user))
        return namefault::comment;
    if (user.find('\0') != std::string_view::npos)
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
