/*
 * Redraws a count on standard error once a second from a thread of its own, and only when that is
 * a terminal. The destructor ends the thread through over_, which m_ guards.
 */
#include "tool/progress.h"

#include "platform/fd.h"
#include "transaction/interrupt.h"

#include <chrono>
#include <string>
#include <system_error>
#include <unistd.h>

namespace tool {

progress::progress(std::size_t total, const std::atomic<std::size_t>& done)
    : total_(total), done_(done)
{
    if (!platform::is_terminal(STDERR_FILENO))
        return;
    try {
        shower_ = std::jthread([this] { show(); });
    } catch (const std::system_error&) {
        // No thread to spare: no progress shown.
    }
}

progress::~progress()
{
    {
        // Set under the lock, or show() could test over_, miss the notify and sleep out its
        // second.
        std::lock_guard<std::mutex> l(m_);
        over_ = true;
    }
    cv_.notify_one();
}

void progress::show()
{
    std::unique_lock<std::mutex> l(m_);
    bool shown = false;
    // False means a full second passed, so a shorter run prints nothing.
    while (!cv_.wait_for(l, std::chrono::seconds(1), [this] { return over_; })) {
        line("\r");
        shown = true;
    }
    if (shown)
        line("\r", "\n");
}

void progress::line(const char* before, const char* after)
{
    (void)platform::writeall(STDERR_FILENO, {before, "pwset: hashed ", std::to_string(done_.load()),
                                             " of ", std::to_string(total_), " users", after});
    transaction::line_unended(*after == '\0');
}

} // namespace tool
