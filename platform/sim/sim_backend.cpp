#include "platform/sim/sim_backend.h"

namespace sim {

SimBackend::SimBackend(SimBus& bus)
    : bus_(bus), listing_(bus), notifications_(bus), legacy_(bus), usb_(bus) {}

}  // namespace sim
