/*
 * Installs the fixture's backend for its lifetime and gives tests short calls to plug devices and
 * dispatch messages.
 */
#include "platform/sim/sim_environment.h"

#include "platform/backend.h"
#include "platform/message_queue.h"

namespace sim {

SimEnvironment::SimEnvironment(SimClock::Mode mode) : clock(mode) {
  platform::Install(&backend);
}

// Runs before the members are destroyed, so the platform drops its pointer first.
SimEnvironment::~SimEnvironment() { platform::Install(nullptr); }

FirmwareModel& SimEnvironment::PlugDevice(DeviceConfig config) {
  FirmwareModel& model = bus.Add(std::move(config));
  bus.Plug(model.name());
  return model;
}

int SimEnvironment::DispatchMessages() { return platform::MessageQueue::Instance().DispatchPending(); }

}  // namespace sim
