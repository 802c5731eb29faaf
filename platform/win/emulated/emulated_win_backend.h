// The Windows backend (platform/win) over emulated system calls: the
// simulated devices of a bus reached through the backend's own SetupAPI,
// file, WinUSB and notification code, on the bus's clock. kvr7-sim.exe
// --native-backend runs on it; so do the backend's tests.
//
// Create it on the thread that owns the bus's clock (it plays the UI
// thread: the notification window belongs to it).
#pragma once

#include <optional>

#include "platform/sim/sim_bus.h"
#include "platform/win/emulated/emulated_windows.h"
#include "platform/win/win_backend.h"

namespace platform::win::emulated {

// Constructed before the backend's parts and gone after them: the parts
// make calls (unregistering, closing) as they go.
struct EmulatedWindowsHolder {
  explicit EmulatedWindowsHolder(sim::SimBus& bus) : windows(bus) {}
  EmulatedWindows windows;
};

class EmulatedWinBackend : private EmulatedWindowsHolder, public WinBackend {
 public:
  // Over `bus`, which outlives the backend.
  explicit EmulatedWinBackend(sim::SimBus& bus);

  // The bus's clock, as the simulated backend's.
  platform::Clock* Clock() override { return &bus_.clock(); }
  // On real time: when the bus's next event falls due.
  std::optional<uint32_t> PumpDueInMs() const override;
  // Runs the bus events that are due (their notifications reach the
  // notification window at once), then delivers what waits for it.
  void PumpNotifications() override;

  EmulatedWindows& windows() { return EmulatedWindowsHolder::windows; }

 private:
  sim::SimBus& bus_;
};

}  // namespace platform::win::emulated
