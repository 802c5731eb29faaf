#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace platform {

namespace {

// The system clocks: local wall time as days since 1899-12-30 (the date-time
// origin of the class library) and a monotonic millisecond counter.
class RealClock final : public Clock {
 public:
  double Now() override {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    const double offset_s = static_cast<double>(local.tm_gmtoff);
    const double unix_s =
        std::chrono::duration<double>(now.time_since_epoch()).count();
    constexpr double kUnixEpochInDays = 25569.0;  // 1970-01-01
    return kUnixEpochInDays + (unix_s + offset_s) / kSecondsPerDay;
  }

  uint32_t GetTickCount() override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count());
  }

  void Sleep(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

RealClock g_real_clock;
Clock* g_clock = nullptr;

}  // namespace

Clock& CurrentClock() { return g_clock ? *g_clock : g_real_clock; }

void SetClock(Clock* clock) { g_clock = clock; }

}  // namespace platform
