/*
 * Gives the steady clock's milliseconds cut to 32 bits, so the tick wraps about every 49.7 days.
 */
#include "platform/system_clock.h"

#include <chrono>

namespace platform::system_clock {

uint32_t TickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}

}  // namespace platform::system_clock
