/*
 * Turns waiting into steps of the virtual clock, so device events and interrupts scheduled on it
 * fall due during a command's wait.
 */
#include "app/scenario/sim_command_host.h"

#include <algorithm>

#include "platform/message_queue.h"
#include "platform/sim/sim_environment.h"

SimCommandHost::SimCommandHost(sim::SimEnvironment& environment) : environment_(environment) {}

void SimCommandHost::InterruptAt(uint64_t elapsed_ms) {
  environment_.clock.Schedule(elapsed_ms, [this] { interrupted_ = true; });
}

void SimCommandHost::WaitForNotifications(uint32_t timeout_ms) {
  const platform::MessageQueue& queue = platform::MessageQueue::Instance();
  uint32_t waited = 0;
  while (waited < timeout_ms && !queue.HasPending() && !interrupted_) {
    // Tested before each slice, so a wait that begins at or past the end stops without moving the
    // clock.
    if (end_waiting_at_ && environment_.clock.ElapsedMs() >= *end_waiting_at_) {
      interrupted_ = true;
      return;
    }
    // A 25 ms timeout advances by 10, 10 and 5.
    const uint32_t slice = std::min(kSliceMs, timeout_ms - waited);
    environment_.clock.Advance(slice);
    waited += slice;
  }
}

TimePoint SimCommandHost::Now() const {
  using namespace std::chrono;
  const sys_days start_day = year{2025} / January / 15;
  return TimePoint(start_day + hours(10) + milliseconds(environment_.clock.ElapsedMs()));
}
