/*
 * The destructor undoes the constructor's two registrations in reverse order, before the
 * registered members are destroyed.
 */
#include "app/real_time_simulation.h"

#include "platform/backend.h"
#include "platform/clock.h"

RealTimeSimulation::RealTimeSimulation() {
  platform::Install(&backend);
  platform::SetClock(&clock);
}

RealTimeSimulation::~RealTimeSimulation() {
  platform::SetClock(nullptr);
  platform::Install(nullptr);
}
