// Test fixture: a simulated bus on its own clock (virtual unless asked
// otherwise) and its backend, installed as the platform's backend (with the
// bus's clock) for the fixture's lifetime. The constructing thread owns the
// clock (it plays the UI thread).
//
//   sim::SimEnvironment env;
//   sim::FirmwareModel& dev = env.PlugDevice({.firmware = {2, 0, 329}});
//   ... system code under test ...
//   env.clock.Advance(2000);   // leave/return after a restart request
#pragma once

#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_clock.h"

namespace sim {

struct SimEnvironment {
  explicit SimEnvironment(SimClock::Mode mode = SimClock::Virtual);
  ~SimEnvironment();
  SimEnvironment(const SimEnvironment&) = delete;
  SimEnvironment& operator=(const SimEnvironment&) = delete;

  // Adds the device to the bus and plugs it in.
  FirmwareModel& PlugDevice(DeviceConfig config = {});
  // Dispatches the platform messages pending now (as the UI thread's pump).
  int DispatchMessages();

  SimClock clock;
  SimBus bus{clock};
  SimBackend backend{bus};
};

}  // namespace sim
