// How far a batch's hashing is, shown at a terminal while it lasts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tool {

// At a terminal, a batch whose hashing takes more than a second shows how
// far it is, once a second, on standard error; nothing anywhere else.
class progress {
  public:
    progress(std::size_t total, const std::atomic<std::size_t>& done);
    ~progress();
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;
    // Whether it is shown: the count is kept only then.
    bool on() const { return shower_.joinable(); }

  private:
    void show();
    void line(const char* before, const char* after = "");

    std::size_t total_;
    const std::atomic<std::size_t>& done_;
    std::mutex m_;
    std::condition_variable cv_;
    bool over_ = false;
    std::jthread shower_; // last: joined before what it reads goes
};

} // namespace tool
