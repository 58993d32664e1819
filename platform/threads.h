// The stacks of the threads a run makes.
#pragma once

#include <cstddef>
#include <pthread.h>

namespace platform {

// While one lives, the threads made get stacks of `bytes` instead of the
// default (the main thread's limit, 8 MiB as a rule), which is put back
// when it goes. The C library keeps the stacks of ended threads for later
// ones only up to 40 MiB in all and unmaps the rest as each is joined, and
// an unmapping stops every CPU the run's threads are on.
class thread_stacks {
  public:
    explicit thread_stacks(std::size_t bytes);
    ~thread_stacks();
    thread_stacks(const thread_stacks&) = delete;
    thread_stacks& operator=(const thread_stacks&) = delete;

  private:
    pthread_attr_t before_;
    bool set_ = false;
};

} // namespace platform
