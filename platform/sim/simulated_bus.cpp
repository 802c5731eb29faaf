/*
 * Finds the bus behind a backend with a checked downcast, which gives null for any other type.
 */
#include "platform/sim/simulated_bus.h"

#include "platform/sim/sim_backend.h"

namespace sim {

SimBus* SimulatedBus(platform::Backend& backend) {
  auto* simulated = dynamic_cast<SimBackend*>(&backend);
  return simulated != nullptr ? &simulated->bus() : nullptr;
}

}  // namespace sim
