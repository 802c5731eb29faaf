// The operating system's clocks behind the platform's real clock. One
// implementation per system (platform/posix/, platform/win/); the build's
// source list picks it.
#pragma once

#include <cstdint>

namespace platform::system_clock {

// Local wall-clock time now, in days since 1899-12-30 00:00 local time (the
// date-time origin of the class library), the time of day as the fraction.
double LocalNowInDays();
// Milliseconds since an arbitrary start, wrapping at 2^32. Monotonic: never
// moved by clock adjustments or daylight-saving changes.
uint32_t TickCount();

// Days between 1899-12-30 and 1970-01-01.
constexpr double kUnixEpochInDays = 25569.0;

}  // namespace platform::system_clock
