// The operating system's clocks behind the platform's real clock. One
// implementation per system (platform/posix/, platform/win/); the build's
// source list picks it.
#pragma once

#include <cstdint>

namespace platform::system_clock {

// Milliseconds since an arbitrary start, wrapping at 2^32. Monotonic: never
// moved by clock adjustments or daylight-saving changes.
uint32_t TickCount();

}  // namespace platform::system_clock
