// A batch's hashing: every edit's password made into its entry on every CPU
// the run may use, all of it before the update begins.
#pragma once

#include "pwfile/methods.h"
#include "transaction/rewrite.h"
#include "transaction/say.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace tool {

// Where one hashing thread writes its entries, one after another, in blocks
// that never move: an edit views its entry as long as this lives.
class entry_text {
  public:
    // "user:hash", kept; its view.
    std::string_view add(std::string_view user, std::string_view hash);

  private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* at_ = nullptr;
    std::size_t left_ = 0;
};

// Hashes each edit's password (edit::wanted) under a salt of its own into
// its entry, written in texts, which the caller keeps while the edits view
// them. A hash that failed is said (the first in the edits' order); out of
// memory throws std::bad_alloc.
failure hash_all(std::vector<edit>& edits, const pwfile::method& m, unsigned long cost,
                 std::vector<entry_text>& texts);

} // namespace tool
