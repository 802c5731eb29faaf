// The factory of programs on the simulator: an empty simulated bus on real
// time, owned by its backend. The program plugs devices through
// SimulatedBus().
#include <memory>

#include "platform/backend.h"
#include "platform/sim/sim_backend.h"

namespace sim {
namespace {

// The clock and the bus, constructed before the backend over them.
struct RealTimeBus {
  SimClock clock{SimClock::RealTime};
  SimBus bus{clock};
};

class OwningSimBackend final : private RealTimeBus, public SimBackend {
 public:
  OwningSimBackend() : SimBackend(RealTimeBus::bus) {}
};

}  // namespace
}  // namespace sim

namespace platform {

std::unique_ptr<Backend> CreateBackend() { return std::make_unique<sim::OwningSimBackend>(); }

}  // namespace platform
