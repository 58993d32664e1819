#include "tool/run.h"
#include "transaction/messages.h"

#include "platform/checksum.h"
#include "platform/fd.h"
#include "platform/signals.h"
#include "platform/startup.h"
#include "pwfile/methods.h"
#include "pwfile/names.h"
#include "tool/cmdline.h"
#include "tool/forms.h"
#include "tool/password.h"
#include "transaction/say.h"

#include <cerrno>
#include <cstring>
#include <new>

#ifndef PWSET_VERSION
#define PWSET_VERSION "0"
#endif
#ifndef PWSET_COPYRIGHT
#define PWSET_COPYRIGHT "Copyright (c) The pwset developers"
#endif

namespace tool {

namespace {

// A form whose result is what it writes has failed when that is lost.
int output(std::string_view text)
{
    if (say({text}))
        return 0;
    return report(voice::options, output_lost());
}

int help(const call&)
{
    return output(help_text);
}

// What a bug report needs: the version, and those of the libraries that
// hash and check; and the licence.
int version(const call&)
{
    return output(std::string("pwset " PWSET_VERSION "\nlibcrypt ") + pwfile::crypt_version() +
                  ", libxxhash " + platform::checksum_library_version() +
                  "\n" PWSET_COPYRIGHT ". ISC License: free to use, copy, modify and distribute, "
                  "with no warranty.\n");
}

int wrong_count(const call&)
{
    failure f = fault(16, {"Wrong number of arguments\n"});
    f.note = "Try 'pwset --help'.\n";
    return report(voice::classic, f);
}

int usage(const call& c)
{
    return report(voice::options, fault(16, {c.why, "\nTry 'pwset --help'.\n"}));
}

struct handler {
    form what;
    int (*run)(const call&);
};

constexpr handler forms[] = {
    {form::classic, classic},   {form::set, set},         {form::batch, batch},
    {form::remove, remove},     {form::verify, verify},   {form::print, print},
    {form::restored, restored}, {form::list, list},       {form::methods, methods},
    {form::help, help},         {form::version, version}, {form::wrong_count, wrong_count},
};

// The one user a form names is checked before the forms part ways.
int dispatch(const call& c)
{
    bool classic_run = c.what == form::classic;
    if (const char* why = name_refused(pwfile::badname(c.user)))
        return report(classic_run ? voice::classic : voice::options, fault({why}));
    bool names_user = c.what == form::set || c.what == form::remove || c.what == form::verify ||
                      c.what == form::print;
    if (names_user && !*c.user)
        return report(voice::options, empty_user());
    // A descriptor the caller never opened would be the next one this run
    // opens (the password file's own): the password is never read from it.
    if (c.password_fd >= 0 && !platform::is_open(c.password_fd))
        return report(voice::options,
                      password_unread(input_named(c.password_fd) + ": " + std::strerror(EBADF)));
    for (const handler& h : forms)
        if (h.what == c.what)
            return h.run(c);
    return usage(c);
}

} // namespace

int run(int argc, char** argv)
{
    // Before anything can open a file: a closed 0, 1 or 2 would otherwise
    // be the next descriptor opened, and messages would land in that file.
    if (platform::fill_std_fds() != 0)
        return 1;
    platform::forbid_core_dumps();
    // The handlers of the signals that end a run are set where it first
    // needs them (install_interrupts).
    platform::ignore_broken_outputs();
    try {
        return dispatch(parse(argc, argv));
    } catch (const std::bad_alloc&) {
        // Everything the run holds is released on the way here (the temp
        // file removed); the password file was not being written, which
        // allocates nothing.
        (void)say({"Out of memory.\n"});
        return 1;
    }
}

} // namespace tool
