// The run's messages: each written at once, in one write, so that none is
// lost when the interrupt handler ends the process, and without allocating,
// so that they go out even when memory has run out.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace tool {

// Writes the pieces, one after the other, to standard output. False if not
// all of it could be written (a full disk, a closed pipe): only a form whose
// result is its output needs to know.
bool say(std::initializer_list<std::string_view> pieces);

// The same to standard error, for warnings that are not the run's result.
void warn(std::initializer_list<std::string_view> pieces);

// Many messages, gathered and written a bufferful at a time, each one whole
// within one write; the rest goes out with flush, or when it goes.
class sayings {
  public:
    sayings() = default;
    sayings(const sayings&) = delete;
    sayings& operator=(const sayings&) = delete;
    ~sayings() { flush(); }

    void add(std::initializer_list<std::string_view> pieces);
    void flush();

  private:
    char buf_[4096];
    std::size_t n_ = 0;
};

} // namespace tool
