/*
 * Chooses the clock behind the platform's tick and sleep calls: the installed one, or the real
 * clock while none is set.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

#include "platform/system_clock.h"

namespace platform {

namespace {

// The operating system's clocks: a monotonic millisecond counter.
class RealClock final : public Clock {
 public:
  uint32_t GetTickCount() override { return system_clock::TickCount(); }
  void Sleep(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

RealClock g_real_clock;
Clock* g_clock = nullptr;

}  // namespace

// Looked up anew on each call, so a switch leaves a sleep already begun on its old clock.
Clock& CurrentClock() { return g_clock ? *g_clock : g_real_clock; }

void SetClock(Clock* clock) { g_clock = clock; }

}  // namespace platform
