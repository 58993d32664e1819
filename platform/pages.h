// Memory of a secret's own: whole pages mapped for it alone, zero until
// written, and given back to the kernel when it goes.
#pragma once

#include <cstddef>

namespace platform {

// At least n bytes of zeroed pages. A page never written costs nothing (no
// fault, nothing to clear); the written ones are unmapped at the end, so no
// later allocation of this process sees what they held, and the kernel
// clears a page before it serves anyone again. Throws std::bad_alloc when
// none can be had.
class secret_pages {
  public:
    explicit secret_pages(std::size_t n);
    ~secret_pages();
    secret_pages(const secret_pages&) = delete;
    secret_pages& operator=(const secret_pages&) = delete;
    void* get() const { return p_; }

  private:
    void* p_;
    std::size_t n_;
};

} // namespace platform
