// The run's messages: each written at once, in one write, so that none is
// lost when the interrupt handler ends the process, and without allocating,
// so that they go out even when memory has run out.
#pragma once

#include <initializer_list>
#include <string_view>

namespace tool {

// Writes the pieces, one after the other, to standard output.
void say(std::initializer_list<std::string_view> pieces);

// The same to standard error, for warnings that are not the run's result.
void warn(std::initializer_list<std::string_view> pieces);

} // namespace tool
