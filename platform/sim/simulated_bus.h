// How a program on the simulator reaches the bus behind the backend its
// factory made, to plug and unplug devices, without naming a backend.
#pragma once

#include "platform/backend.h"
#include "platform/sim/sim_bus.h"

namespace sim {

// The bus behind `backend` when it is a simulated backend; null for any
// other (also for a backend that wraps a simulated one).
SimBus* SimulatedBus(platform::Backend& backend);

}  // namespace sim
