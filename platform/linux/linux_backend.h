// The backend for real devices on Linux: listing and notifications from
// libudev, the generic USB interface on libusb-1.0, no legacy driver, and
// the system's own clocks.
//
// Notifications come from a udev monitor that is read on the UI thread
// only: its descriptor is the event-loop hook (NotificationFd), and
// PumpNotifications() turns the waiting udev events into device-change
// messages.
#pragma once

#include <libudev.h>

#include <memory>

#include "platform/backend.h"
#include "platform/linux/known_interfaces.h"
#include "platform/linux/libusb_context.h"
#include "platform/linux/libusb_generic_usb.h"
#include "platform/linux/linux_legacy_driver.h"
#include "platform/linux/udev_device_listing.h"
#include "platform/linux/udev_notifications.h"
#include "platform/linux/udev_ptr.h"

namespace platform {

class LinuxBackend : public Backend {
 public:
  // `start_thread` starts libusb's event thread at the first open (a seam
  // for tests that make it fail).
  explicit LinuxBackend(ThreadStarter start_thread = StartStdThread);
  ~LinuxBackend() override;

  DeviceListing& Listing() override { return listing_; }
  DeviceNotifications& Notifications() override { return notifications_; }
  LegacyDriver& Legacy() override { return legacy_; }
  GenericUsb& Usb() override { return usb_; }
  platform::Clock* Clock() override { return nullptr; }

  // The udev monitor's descriptor, readable while events wait; -1 when
  // device notifications are unavailable.
  int NotificationFd() const override { return notifications_.Fd(); }
  // Posts every waiting arrival and removal to the registered windows.
  void PumpNotifications() override { notifications_.Poll(); }

 private:
  UdevPtr udev_;
  KnownInterfaces known_;
  UdevDeviceListing listing_;
  UdevNotifications notifications_;
  LinuxLegacyDriver legacy_;
  LibusbGenericUsb usb_;
};

}  // namespace platform
