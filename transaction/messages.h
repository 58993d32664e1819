// The failures more than one part of the run can meet, each text written
// once, here.
#pragma once

#include "pwfile/names.h"
#include "transaction/say.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tool {

inline failure lock_busy()
{
    return fault({"Cannot create mutex semaphore.\n"});
}

inline failure unreadable(std::string_view path)
{
    return fault({"Could not read passwd file ", path, ".\n"});
}

inline failure unopenable(std::string_view path, std::string_view how)
{
    return fault({"Could not open passwd file ", path, " for ", how, ".\n"});
}

// The password file, open for reading, could not be opened for writing:
// err says why (EXDEV: its name holds another file now, which the system's
// text for it would not say).
inline failure unwritable(std::string_view path, int err)
{
    failure f = unopenable(path, "writing");
    if (err != EXDEV)
        f.note.append(path).append(": ").append(std::strerror(err)).append("\n");
    return f;
}

// A password file with a hole before its end, found at the open or where
// it is read.
inline failure sparse(std::string_view path)
{
    failure f = unreadable(path);
    f.note.append(path).append(
        ": a sparse file (a hole before its end); a password file has none\n");
    return f;
}

inline failure kept_in(std::string_view path, std::string_view temp)
{
    return fault(
        {"Could not write passwd file ", path, "; its new content is kept in ", temp, ".\n"});
}

inline failure temp_left(std::string_view temp)
{
    return fault({"Could not remove temp file ", temp, ".\n"});
}

inline failure output_lost()
{
    return fault({"Could not write standard output.\n"});
}

inline failure password_unread()
{
    return fault({"Could not read the password.\n"});
}

inline failure not_hashed()
{
    return fault({"Could not hash password.\n"});
}

// Why a user name or a password is refused (also the reason a batch line is
// refused for, after its number); null if it is not.
inline const char* name_refused(pwfile::namefault why)
{
    switch (why) {
    case pwfile::namefault::too_long:
        return "User name is longer than 255 characters.\n";
    case pwfile::namefault::separator:
        return "User name must not contain ':' or a line end.\n";
    case pwfile::namefault::comment:
        return "User name must not begin with '#'.\n";
    case pwfile::namefault::nul:
        return "User name must not contain a NUL byte.\n";
    case pwfile::namefault::none:
        break;
    }
    return nullptr;
}

inline const char* password_refused(pwfile::pwfault why)
{
    switch (why) {
    case pwfile::pwfault::too_long:
        return "Password is longer than 511 characters.\n";
    case pwfile::pwfault::nul:
        return "Password must not contain a NUL byte.\n";
    case pwfile::pwfault::none:
        break;
    }
    return nullptr;
}

// Also the reason a batch line is refused for, after its number.
inline constexpr const char empty_user_text[] = "empty user name refused\n";
inline constexpr const char empty_password_text[] = "empty password refused\n";

inline failure empty_user()
{
    return fault({empty_user_text});
}

inline failure empty_password()
{
    return fault({empty_password_text});
}

inline failure no_password()
{
    return fault({"No password given.\n"});
}

inline failure no_such_user(std::string_view user)
{
    return fault(4, {"User ", user, " not found.\n"});
}

} // namespace tool
