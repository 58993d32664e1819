/*
 * Tests a name or a password against its rules in a fixed order and returns the fault of the first
 * one broken.
 */
#include "pwfile/names.h"

#include "pwfile/format.h"
#include "pwfile/methods.h"

namespace pwfile {

fault badname(std::string_view user)
{
    if (user.size() > longest_name)
        return fault::name_too_long;
    if (!fits_field(user))
        return fault::name_separator;
    // An empty name skips this test, so it is never reported as a comment.
    if (!user.empty() && !is_entry(user))
        return fault::name_comment;
    if (user.find('\0') != std::string_view::npos)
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
