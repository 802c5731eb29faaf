// The system's clocks: a 32-bit millisecond tick count and sleeping. Tests
// and scenarios install a virtual clock; programs on real hardware the real
// one. There is no wall clock here on purpose: deadlines run on the tick,
// and a date shown to the user is the front end's (the command host's
// Now(), the history recorder's clock).
#pragma once

#include <cstdint>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start, wrapping at 2^32.
  virtual uint32_t GetTickCount() = 0;
  // Blocks the calling thread (or, on a virtual clock, advances time).
  virtual void Sleep(uint32_t milliseconds) = 0;
};

// The clock every part of the system uses. Defaults to the real clock.
Clock& CurrentClock();
// Installs `clock` (not owned; null restores the real clock). Installing a
// backend (platform::Install) installs the backend's clock with it.
void SetClock(Clock* clock);

// Shorthands for the system code.
inline uint32_t GetTickCount() { return CurrentClock().GetTickCount(); }
inline void Sleep(uint32_t ms) { CurrentClock().Sleep(ms); }

}  // namespace platform
