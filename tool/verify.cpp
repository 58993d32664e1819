// Verifying a user's password (-v), which only reads the file.
#include "pwfile/verify.h"
#include "pwfile/kinds.h"
#include "pwfile/lines.h"
#include "tool/forms.h"
#include "tool/password.h"
#include "transaction/held.h"
#include "transaction/messages.h"
#include "transaction/open.h"

namespace tool {

using transaction::failure;
using transaction::fault;
using transaction::no_such_user;
using transaction::output_lost;
using transaction::report;
using transaction::say;
using transaction::secret;
using transaction::sparse;
using transaction::unreadable;
using transaction::voice;
using transaction::warn;

namespace {

// The hash field of c's user, read from pf.
failure stored_hash(const call& c, const platform::pwpath& pf, std::string& hash)
{
    pwfile::tin in(pf.fd.get());
    in.data_only();
    switch (pwfile::lookup(in, c.user, hash)) {
    case pwfile::looked::failed:
        return in.holed() ? sparse(pf.path) : unreadable(pf.path, in.error());
    case pwfile::looked::absent:
        return no_such_user(c.user);
    case pwfile::looked::found:
        break;
    }
    return {};
}

// Everything but the verdict, which v gets.
failure check(const call& c, pwfile::verdict& v)
{
    // The file first: nobody is asked for a password that cannot be
    // checked. From a descriptor, the password first, before the file is open.
    secret pw;
    if (c.password_fd >= 0)
        if (failure f = get_password(nullptr, "Password: ", false, c.password_fd, pw))
            return f;
    platform::pwpath pf;
    if (failure f = transaction::open_pwfile(c.path, false, pf))
        return f;
    // Never a verdict from a file an interrupted update may have torn: it
    // is completed first, under the locks, as a writing run would; they are
    // let go before the password is asked for.
    if (failure f = transaction::settle(pf))
        return f;
    if (c.password_fd < 0)
        if (failure f = get_password(nullptr, "Password: ", false, c.password_fd, pw))
            return f;
    std::string hash;
    if (failure f = stored_hash(c, pf, hash))
        return f;
    if (pwfile::kind_of(hash).m->f == pwfile::family::plain)
        warn(voice::options,
             std::string("Warning: the password of user ") + c.user + " is stored in the clear.\n");
    v = pwfile::verify_password(pw.s, hash);
    if (v == pwfile::verdict::uncheckable)
        return fault(5, {"The hash of user ", c.user, " is of a kind this system cannot check.\n"});
    return {};
}

} // namespace

int verify(const call& c)
{
    pwfile::verdict v = pwfile::verdict::mismatch;
    if (failure f = check(c, v))
        return report(voice::options, f);
    // The verdict is the form's result: standard output (and the status).
    if (v == pwfile::verdict::mismatch) {
        (void)say({"Password verification failed.\n"});
        return 3;
    }
    if (!say({"Password for user ", c.user, " correct.\n"}))
        return report(voice::options, output_lost());
    return 0;
}

} // namespace tool
