// The command line's host on the simulated bus and its virtual clock: the
// top-level wait advances virtual time in slices, so devices plugged or
// unplugged on the bus's schedule arrive and leave while a command waits,
// and an update's reconnection waits cost no real time. Ctrl+C is what the
// test or the scenario says, at the virtual time it says.
#pragma once

#include <cstdint>
#include <optional>

#include "app/cli/command_host.h"

namespace sim {
struct SimEnvironment;
}

class SimCommandHost : public CommandHost {
 public:
  // Virtual time of one slice of the top-level wait, in ms.
  static constexpr uint32_t kSliceMs = 10;

  // `environment` (bus, clock, backend installed) must outlive the host.
  explicit SimCommandHost(sim::SimEnvironment& environment);

  // Ctrl+C, now or once the virtual clock has run `elapsed_ms` since it
  // started (also inside a running update: the clock moves there too).
  void Interrupt() { interrupted_ = true; }
  void InterruptAt(uint64_t elapsed_ms);
  // The end of a timeline: a top-level wait that finds the clock at or past
  // `elapsed_ms` is Ctrl+C. Only waiting ends: a check or an update in
  // progress, or a command that never waits, runs to its end.
  void EndWaitingAt(uint64_t elapsed_ms) { end_waiting_at_ = elapsed_ms; }

  // Advances virtual time slice by slice until a message is queued, the
  // interrupt has come or `timeout_ms` have passed.
  void WaitForNotifications(uint32_t timeout_ms) override;
  bool Interrupted() const override { return interrupted_; }
  // 2025-01-15T10:00:00Z, when the clock started, plus virtual time.
  TimePoint Now() const override;
  bool TimesInUtc() const override { return true; }

 private:
  sim::SimEnvironment& environment_;
  bool interrupted_ = false;
  std::optional<uint64_t> end_waiting_at_;
};
