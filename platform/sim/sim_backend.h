// The platform backend over a simulated bus: listing by class, notification
// registration, the legacy driver face, the generic driver face, and the
// bus's clock as the system's clock.
//
// Notifications are posted when bus events run: on virtual time when the UI
// thread sleeps or is charged for a transfer; on real time from
// PumpNotifications(), which the program's loop calls when the earliest
// scheduled event falls due (PumpDueInMs), and from the sleeps of the UI
// thread. With nothing scheduled the loop is not woken for the bus at all.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/backend.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_device_listing.h"
#include "platform/sim/sim_device_notifications.h"
#include "platform/sim/sim_generic_usb.h"
#include "platform/sim/sim_legacy_driver.h"

namespace sim {

class SimBackend : public platform::Backend {
 public:
  // Over `bus`, which outlives the backend.
  explicit SimBackend(SimBus& bus);

  platform::DeviceListing& Listing() override { return listing_; }
  platform::DeviceNotifications& Notifications() override { return notifications_; }
  platform::LegacyDriver& Legacy() override { return legacy_; }
  platform::GenericUsb& Usb() override { return usb_; }
  platform::Clock* Clock() override { return &bus_.clock(); }
  // On real time: when the bus's next event (a device leaving or returning
  // after a restart, a delayed plug) falls due. Nothing on virtual time:
  // only the UI thread moves it.
  std::optional<uint32_t> PumpDueInMs() const override;
  // Runs the bus events that are due.
  void PumpNotifications() override { bus_.clock().RunDue(); }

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
