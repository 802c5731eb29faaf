#include "platform/sim/sim_backend.h"

namespace sim {

SimBackend::SimBackend(SimBus& bus)
    : bus_(bus), listing_(bus), notifications_(bus), legacy_(bus), usb_(bus) {}

uint32_t SimBackend::PumpIntervalMs() const {
  return bus_.clock().mode() == SimClock::RealTime ? kRealTimePumpMs : 0;
}

}  // namespace sim
