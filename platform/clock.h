// The monotonic clock, and pauses measured on it.
#pragma once

namespace platform {

// Milliseconds on a clock that only goes forward (not the time of day).
long long monotonic_ms();

// Seconds on the same clock, to the nanosecond.
double monotonic_s();

// Seconds of processor time the calling thread has used: what a piece of
// work costs, whatever else the machine is doing.
double thread_cpu_s();

// Pauses for ms milliseconds, all of them even if signals come.
void sleep_ms(unsigned long ms);

} // namespace platform
