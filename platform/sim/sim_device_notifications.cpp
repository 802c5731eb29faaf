/*
 * Turns bus events into posts to the targets registered for the event's interface class. The hub
 * calls OnBusEvent, which hands the class, message code and path to the registry.
 */
#include "platform/sim/sim_device_notifications.h"

#include "platform/last_error.h"

namespace sim {

SimDeviceNotifications::SimDeviceNotifications(SimBus& bus) : events_(bus.events()) {
  // Done in the constructor's body, when registry_ already exists, since an event may come at
  // once.
  listener_id_ = events_->Add([this](const BusEvent& event) { OnBusEvent(event); });
}

// Must come before registry_ is destroyed, as a delivery on another thread may still use it.
SimDeviceNotifications::~SimDeviceNotifications() { events_->Remove(listener_id_); }

platform::NotificationHandle SimDeviceNotifications::Register(
    platform::MessageTarget* target, const platform::Guid& interface_class) {
  std::lock_guard lock(mutex_);
  // Checked before the target, so a call with a null target also uses up one injected failure.
  if (failures_left_ > 0) {
    --failures_left_;
    platform::SetLastError(failure_code_);
    return nullptr;
  }
  if (target == nullptr) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return registry_.Add(target, interface_class);
}

bool SimDeviceNotifications::Unregister(platform::NotificationHandle handle) {
  if (registry_.Remove(handle)) return true;
  platform::SetLastError(platform::ERROR_INVALID_HANDLE);
  return false;
}

void SimDeviceNotifications::FailRegistrations(uint32_t first_n_calls, uint32_t error_code) {
  std::lock_guard lock(mutex_);
  failures_left_ = first_n_calls;
  failure_code_ = error_code;
}

std::size_t SimDeviceNotifications::RegistrationCount() const { return registry_.Count(); }

void SimDeviceNotifications::OnBusEvent(const BusEvent& event) {
  registry_.PostToClass(ClassGuid(event.interface_class),
                        event.arrived ? platform::DBT_DEVICEARRIVAL
                                      : platform::DBT_DEVICEREMOVECOMPLETE,
                        event.path);
}

}  // namespace sim
