// The platform backend over a simulated bus: listing by class, notification
// registration, the legacy driver face and the generic driver face.
#pragma once

#include <cstdint>

#include "platform/backend.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_device_listing.h"
#include "platform/sim/sim_device_notifications.h"
#include "platform/sim/sim_generic_usb.h"
#include "platform/sim/sim_legacy_driver.h"

namespace sim {

class SimBackend : public platform::Backend {
 public:
  explicit SimBackend(SimBus& bus);

  platform::DeviceListing& Listing() override { return listing_; }
  platform::DeviceNotifications& Notifications() override { return notifications_; }
  platform::LegacyDriver& Legacy() override { return legacy_; }
  platform::GenericUsb& Usb() override { return usb_; }

  // The first `first_n_calls` class registrations fail with `error_code`.
  void FailRegistrations(uint32_t first_n_calls, uint32_t error_code) {
    notifications_.FailRegistrations(first_n_calls, error_code);
  }
  std::size_t RegistrationCount() const { return notifications_.RegistrationCount(); }
  SimBus& bus() { return bus_; }

 private:
  SimBus& bus_;
  SimDeviceListing listing_;
  SimDeviceNotifications notifications_;
  SimLegacyDriver legacy_;
  SimGenericUsb usb_;
};

}  // namespace sim
