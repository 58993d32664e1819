#include "platform/threads.h"

namespace platform {

thread_stacks::thread_stacks(std::size_t bytes)
{
    if (::pthread_getattr_default_np(&before_) != 0)
        return;
    pthread_attr_t smaller;
    if (::pthread_getattr_default_np(&smaller) == 0) {
        set_ = ::pthread_attr_setstacksize(&smaller, bytes) == 0 &&
               ::pthread_setattr_default_np(&smaller) == 0;
        (void)::pthread_attr_destroy(&smaller);
    }
    if (!set_)
        (void)::pthread_attr_destroy(&before_);
}

thread_stacks::~thread_stacks()
{
    if (!set_)
        return;
    (void)::pthread_setattr_default_np(&before_);
    (void)::pthread_attr_destroy(&before_);
}

} // namespace platform
