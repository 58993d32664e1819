// The failures more than one part of the run can meet, each text written
// once, here.
#pragma once

#include "pwfile/fault.h"
#include "transaction/say.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace transaction {

// why: the lock, and what kept it.
inline failure lock_busy(std::string why)
{
    failure f = fault({"Cannot create mutex semaphore.\n"});
    f.note = std::move(why);
    return f;
}

// err: the errno of a read that failed, if one did.
inline failure unreadable(std::string_view path, int err = 0)
{
    failure f = fault({"Could not read passwd file ", path, ".\n"});
    if (err)
        f.note = std::strerror(err);
    return f;
}

inline failure unopenable(std::string_view path, std::string_view how)
{
    return fault({"Could not open passwd file ", path, " for ", how, ".\n"});
}

// Why the password file could not be opened, for reading or writing: what
// the system said, but for EXDEV (its name holds another file now, which the
// system's text for it would not say).
inline std::string unopened_why(int err)
{
    return err == EXDEV ? "its name holds another file now" : std::strerror(err);
}

// The password file, open for reading, could not be opened for writing.
inline failure unwritable(std::string_view path, int err)
{
    failure f = unopenable(path, "writing");
    f.note = unopened_why(err);
    return f;
}

// A password file with a hole before its end, found at the open or where
// it is read.
inline failure sparse(std::string_view path)
{
    failure f = unreadable(path);
    f.note = "a sparse file (a hole before its end); a password file has none";
    return f;
}

inline failure kept_in(std::string_view path, std::string_view temp)
{
    constexpr std::string_view head = "Could not write passwd file ";
    failure f = fault({head, path, "; its new content is kept in ", temp, ".\n"});
    f.note_at = head.size() + path.size(); // the reason is the password file's
    return f;
}

inline failure temp_left(std::string_view temp)
{
    return fault({"Could not remove temp file ", temp, ".\n"});
}

inline failure out_of_memory()
{
    return fault({"Out of memory.\n"});
}

inline failure output_lost()
{
    return fault({"Could not write standard output.\n"});
}

// why: where from, and what went wrong.
inline failure password_unread(std::string why)
{
    failure f = fault({"Could not read the password.\n"});
    f.note = std::move(why);
    return f;
}

// The one text of each fault of pwfile/: a user name's or a password's
// refusal (also the reason a batch line is refused for, after its number),
// or a hash that could not be made with the method called method at cost.
// Empty for none.
inline std::string said(pwfile::fault why, std::string_view method = {}, unsigned long cost = 0)
{
    using f = pwfile::fault;
    switch (why) {
    case f::none:
        break;
    case f::name_too_long:
        return "User name is longer than 255 characters.\n";
    case f::name_separator:
        return "User name must not contain ':' or a line end.\n";
    case f::name_comment:
        return "User name must not begin with '#'.\n";
    case f::name_nul:
        return "User name must not contain a NUL byte.\n";
    case f::password_too_long:
        return "Password is longer than 511 characters.\n";
    case f::password_nul:
        return "Password must not contain a NUL byte.\n";
    case f::method_unsupported:
        return "Hash method " + std::string(method) +
               " is not offered by this system's libcrypt.\n";
    case f::cost_out_of_range:
        return "Cost " + std::to_string(cost) + " is out of range for " + std::string(method) +
               ".\n";
    case f::hash_failed:
        return "Could not hash password.\n";
    }
    return {};
}

// A fault of pwfile/ as a failure of the run (none, if it is none).
inline failure refusal(pwfile::fault why, std::string_view method = {}, unsigned long cost = 0)
{
    return why == pwfile::fault::none ? failure{} : fault({said(why, method, cost)});
}

inline failure not_hashed()
{
    return refusal(pwfile::fault::hash_failed);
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

} // namespace transaction
