#include "platform/sim/sim_device_notifications.h"

#include <vector>

#include "platform/last_error.h"
#include "platform/message_queue.h"

namespace sim {

SimDeviceNotifications::SimDeviceNotifications(SimBus& bus) : events_(bus.events()) {
  listener_id_ = events_->Add([this](const BusEvent& event) { OnBusEvent(event); });
}

SimDeviceNotifications::~SimDeviceNotifications() { events_->Remove(listener_id_); }

platform::NotificationHandle SimDeviceNotifications::Register(
    platform::MessageTarget* target, const platform::Guid& interface_class) {
  std::lock_guard lock(mutex_);
  if (failures_left_ > 0) {
    --failures_left_;
    platform::SetLastError(failure_code_);
    return nullptr;
  }
  if (target == nullptr) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const uintptr_t handle = next_handle_++;
  registrations_[handle] = {target, interface_class};
  return reinterpret_cast<platform::NotificationHandle>(handle);
}

bool SimDeviceNotifications::Unregister(platform::NotificationHandle handle) {
  std::lock_guard lock(mutex_);
  if (registrations_.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

void SimDeviceNotifications::FailRegistrations(uint32_t first_n_calls, uint32_t error_code) {
  std::lock_guard lock(mutex_);
  failures_left_ = first_n_calls;
  failure_code_ = error_code;
}

std::size_t SimDeviceNotifications::RegistrationCount() const {
  std::lock_guard lock(mutex_);
  return registrations_.size();
}

void SimDeviceNotifications::OnBusEvent(const BusEvent& event) {
  std::vector<platform::MessageTarget*> targets;
  const platform::Guid& guid = ClassGuid(event.interface_class);
  {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, registration] : registrations_) {
      if (registration.interface_class == guid) targets.push_back(registration.target);
    }
  }
  platform::DevBroadcast record;
  record.devicetype = platform::DBT_DEVTYP_DEVICEINTERFACE;
  record.classguid = guid;
  record.name = event.path;
  platform::TMessage message;
  message.Msg = platform::WM_DEVICECHANGE;
  message.WParam = event.arrived ? platform::DBT_DEVICEARRIVAL : platform::DBT_DEVICEREMOVECOMPLETE;
  message.LParam = &record;
  for (platform::MessageTarget* target : targets) {
    platform::MessageQueue::Instance().Post(target, message);
  }
}

}  // namespace sim
