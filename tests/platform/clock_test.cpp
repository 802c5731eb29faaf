#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace platform {
namespace {

// The tick count runs in milliseconds, in step with the standard library's
// monotonic clock (read around it, so that clock's interval is the longer).
TEST(RealClock, TickCountRunsInMillisecondsWithTheMonotonicClock) {
  SetClock(nullptr);
  const auto outer_start = std::chrono::steady_clock::now();
  const uint32_t before = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint32_t ticks = GetTickCount() - before;  // wraps like the counter
  const auto outer_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - outer_start)
                            .count();
  // A coarse tick source steps by up to 16 ms at either end.
  constexpr long long kResolutionMs = 2 * 16;
  EXPECT_LE(static_cast<long long>(ticks), outer_ms + kResolutionMs);
  EXPECT_GE(static_cast<long long>(ticks) + kResolutionMs, 50);
}

}  // namespace
}  // namespace platform
