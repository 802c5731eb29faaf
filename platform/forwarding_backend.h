// A backend that hands every service to another one: the base of a backend
// that wraps any other (one that records, filters or injects faults) and
// overrides only what it changes. Whatever it does not override, clock and
// event-loop hook included, is the inner backend's, so the wrapper stands in
// for the inner backend wherever that one could be installed.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/backend.h"

namespace platform {

class ForwardingBackend : public Backend {
 public:
  // `inner` must outlive this backend.
  explicit ForwardingBackend(Backend& inner) : inner_(inner) {}

  DeviceListing& Listing() override { return inner_.Listing(); }
  DeviceNotifications& Notifications() override { return inner_.Notifications(); }
  LegacyDriver& Legacy() override { return inner_.Legacy(); }
  GenericUsb& Usb() override { return inner_.Usb(); }
  platform::Clock* Clock() override { return inner_.Clock(); }
  int NotificationFd() const override { return inner_.NotificationFd(); }
  std::optional<uint32_t> PumpDueInMs() const override { return inner_.PumpDueInMs(); }
  void PumpNotifications() override { inner_.PumpNotifications(); }

  Backend& inner() const { return inner_; }

 private:
  Backend& inner_;
};

}  // namespace platform
