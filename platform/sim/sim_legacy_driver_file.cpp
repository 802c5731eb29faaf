/*
 * Runs I/O control codes against one device through a LegacyDriverModel, bound to the session read
 * at construction. DeviceIoControl tests for a closed handle, an ended session and a wrong driver
 * binding in that order, so the first failing test decides the last error. Codes that pass reach
 * the driver model, whose own error value is passed on.
 */
#include "platform/sim/sim_legacy_driver_file.h"

#include "platform/last_error.h"

namespace sim {

SimLegacyDriverFile::SimLegacyDriverFile(SimBus::Attached device, SimBus& bus)
    : model_(std::move(device.model)),
      presence_(std::move(device.presence)),
      session_(presence_->session.load()),
      bound_to_legacy_(IsLegacyClass(device.interface_class)),
      driver_(*model_) {
  const std::string name = model_->name();
  // The name is captured by value because the handler outlives this constructor; the bus is
  // captured by reference and must outlive the driver model.
  driver_.SetPowerCycleHandler([&bus, name] { bus.PowerCycle(name); });
  SimClock& clock = bus.clock();
  // One frame per simulated millisecond, cut to 32 bits, so the number after 4294967295 is 0.
  driver_.SetFrameSource([&clock] { return static_cast<uint32_t>(clock.ElapsedMs()); });
}

bool SimLegacyDriverFile::DeviceIoControl(uint32_t code, const void* in, uint32_t in_length,
                                          void* out, uint32_t out_length, uint32_t* returned) {
  if (closed_) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  if (!presence_->Alive(session_)) {
    platform::SetLastError(platform::ERROR_DEVICE_NOT_CONNECTED);
    return false;
  }
  if (!bound_to_legacy_) {
    // The file reached a device the generic driver serves: it knows none of
    // the legacy driver's codes.
    platform::SetLastError(platform::ERROR_NOT_SUPPORTED);
    return false;
  }
  uint32_t error = 0;
  if (!driver_.Ioctl(code, in, in_length, out, out_length, returned, &error)) {
    platform::SetLastError(error);
    return false;
  }
  return true;
}

bool SimLegacyDriverFile::Close() {
  if (closed_) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  closed_ = true;
  return true;
}

}  // namespace sim
