/*
 * Maps private zero-filled pages outside the heap for an object's lifetime.
 */
#include "platform/pages.h"

#include <new>
#include <sys/mman.h>

namespace platform {

secret_pages::secret_pages(std::size_t n) : n_(n)
{
    p_ = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Also taken when n is 0, which mmap rejects.
    if (p_ == MAP_FAILED)
        throw std::bad_alloc();
}

secret_pages::~secret_pages()
{
    (void)::munmap(p_, n_);
}

} // namespace platform
