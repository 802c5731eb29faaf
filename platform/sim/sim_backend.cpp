#include "platform/sim/sim_backend.h"

#include <algorithm>
#include <limits>

namespace sim {

SimBackend::SimBackend(SimBus& bus)
    : bus_(bus), listing_(bus), notifications_(bus), legacy_(bus), usb_(bus) {}

std::optional<uint32_t> SimBackend::PumpDueInMs() const {
  if (bus_.clock().mode() != SimClock::RealTime) return std::nullopt;
  const std::optional<uint64_t> due = bus_.clock().NextDueInMs();
  if (!due) return std::nullopt;
  // A wait beyond 24 days (a Qt timer's limit) is asked again when the
  // loop next wakes.
  return static_cast<uint32_t>(std::min<uint64_t>(*due, std::numeric_limits<int32_t>::max()));
}

}  // namespace sim
