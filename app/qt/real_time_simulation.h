// The simulated bus on real time, installed as the platform's backend (and
// so its clock) while the object lives. Due bus events (a restarted device
// leaving and returning, delayed plugs) run from Sleep and from the
// backend's PumpNotifications(), which a program's loop calls when the
// next event falls due (PumpDueInMs()).
#pragma once

#include "platform/sim/sim_environment.h"

struct RealTimeSimulation : sim::SimEnvironment {
  RealTimeSimulation() : SimEnvironment(sim::SimClock::RealTime) {}
};
