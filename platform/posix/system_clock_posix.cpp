#include "platform/system_clock.h"

#include <chrono>
#include <ctime>

#include "platform/clock.h"

namespace platform::system_clock {

double LocalNowInDays() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The zone's offset from UTC at this instant, daylight saving included.
  const double offset_s = static_cast<double>(local.tm_gmtoff);
  const double unix_s =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  return kUnixEpochInDays + (unix_s + offset_s) / kSecondsPerDay;
}

uint32_t TickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}

}  // namespace platform::system_clock
