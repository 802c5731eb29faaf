// The simulated bus on real time, installed as the platform's backend and
// clock while the object lives: what kvr7-sim runs on without a scenario.
// Due bus events (a restarted device leaving and returning, delayed plugs)
// run from Sleep and from RunDue(), which the program calls from a timer.
#pragma once

#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_clock.h"

struct RealTimeSimulation {
  RealTimeSimulation();
  ~RealTimeSimulation();
  RealTimeSimulation(const RealTimeSimulation&) = delete;
  RealTimeSimulation& operator=(const RealTimeSimulation&) = delete;

  sim::SimClock clock{sim::SimClock::RealTime};
  sim::SimBus bus{clock};
  sim::SimBackend backend{bus};
};
