// Registrations for device-interface broadcasts on the simulated bus. Each
// arrival or removal of a registered class is posted to the registered
// target through the platform message queue as WM_DEVICECHANGE.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/device_notifications.h"
#include "platform/notification_registry.h"
#include "platform/sim/sim_bus.h"

namespace sim {

class SimDeviceNotifications : public platform::DeviceNotifications {
 public:
  explicit SimDeviceNotifications(SimBus& bus);
  ~SimDeviceNotifications() override;

  platform::NotificationHandle Register(platform::MessageTarget* target,
                                        const platform::Guid& interface_class) override;
  bool Unregister(platform::NotificationHandle handle) override;

  // The next `first_n_calls` registrations fail with `error_code`.
  void FailRegistrations(uint32_t first_n_calls, uint32_t error_code);
  std::size_t RegistrationCount() const;

 private:
  void OnBusEvent(const BusEvent& event);

  std::shared_ptr<BusEventHub> events_;
  int listener_id_ = 0;
  platform::NotificationRegistry registry_;
  std::mutex mutex_;  // guards the injected failures
  uint32_t failures_left_ = 0;
  uint32_t failure_code_ = 0;
};

}  // namespace sim
