#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/clock.h"
#include "platform/system_clock.h"

namespace platform {
namespace {

// The real clock's wall time is local time in days since 1899-12-30: it
// differs from UTC by the zone's offset, which is at most 14 hours.
TEST(RealClock, NowIsLocalTimeInDaysSinceTheDateTimeOrigin) {
  SetClock(nullptr);
  const double utc_s = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const double utc_days =
      system_clock::kUnixEpochInDays + utc_s / kSecondsPerDay;
  EXPECT_LE(std::fabs(Now() - utc_days), 14.0 / 24.0 + 1.0 / kSecondsPerDay);
}

TEST(RealClock, TickCountFollowsASleep) {
  SetClock(nullptr);
  const uint32_t before = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const uint32_t elapsed = GetTickCount() - before;  // wraps like the counter
  // Coarse tick sources step by up to 16 ms; an hour means a wrong unit.
  EXPECT_GE(elapsed, 40u);
  EXPECT_LT(elapsed, 3600u * 1000u);
}

}  // namespace
}  // namespace platform
