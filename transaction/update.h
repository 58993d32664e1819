// The write transaction that every writing form shares: under the update
// lock, the password file is rewritten through the temp file and copied
// back over itself in place, in an order that a crash or a power loss at
// any moment leaves recoverable.
#pragma once

#include "transaction/rewrite.h"
#include "transaction/say.h"

#include <vector>

namespace pwfile {
struct method;
}

namespace transaction {

// How a form wants its update done.
struct how {
    bool create = false; // a missing file is made
    long group = -1;     // and gets this group, where it is one (>= 0)
    // Users whose one entry is already what this run would write but for
    // its salt are left as they are (outcome::already): the method and cost
    // below (0: the method's default), and edit::wanted checked against it,
    // or with hashed the very hash.
    bool ensure = false;
    bool hashed = false; // edit::wanted is the hash itself, not a password
    bool check = false;  // what would be done is told, and nothing is written
    // Every user must have an entry: the first that has none fails the
    // update, status 4, before anything is written.
    bool must_exist = false;
    // The edits' users in a table, in their order, where the form has one.
    const pwfile::keytable* users = nullptr;
    // How the form speaks: the classic run says nothing of the stale temp
    // files it removes.
    voice speaks = voice::options;
    // With ensure and not hashed: what the run's entries are made with.
    const pwfile::method* method = nullptr;
    unsigned long cost = 0;
    // The form's words for what became of the edits (each edit::did), told
    // once it is true: once the password file is complete, or with
    // tell_early before the copy back (as the classic run always said it);
    // with check, what would become of them.
    void (*tell)(const std::vector<edit>& edits) = nullptr;
    bool tell_early = false;
};

// The whole transaction for the edits on the password file at path, what
// became of them told as h says; what went wrong is the caller's to say.
failure update(const char* path, std::vector<edit>& edits, const how& h = {});

} // namespace transaction
