// The backend for real devices on Linux: listing and notifications from
// libudev, the generic USB interface on libusb-1.0, and no legacy driver.
//
// Wiring in a program (UI thread):
//   auto backend = platform::CreateLinuxBackend();
//   auto& linux_backend = static_cast<platform::LinuxBackend&>(*backend);
//   platform::Install(backend.get());
//   // Qt: a QSocketNotifier(linux_backend.NotificationFd(), Read) whose
//   // activated() calls linux_backend.PollNotifications().
//   // Without a toolkit: MessageQueue::Instance().SetPumpHook(
//   //     [&] { linux_backend.PollNotifications(); });
// The notifier fires both from the top-level loop and inside
// ProcessMessages() when its pump hook processes the toolkit's events.
#pragma once

#include <libudev.h>

#include <memory>

#include "platform/backend.h"
#include "platform/linux/known_interfaces.h"
#include "platform/linux/libusb_generic_usb.h"
#include "platform/linux/linux_legacy_driver.h"
#include "platform/linux/udev_device_listing.h"
#include "platform/linux/udev_notifications.h"
#include "platform/linux/udev_ptr.h"

namespace platform {

class LinuxBackend : public Backend {
 public:
  LinuxBackend();
  ~LinuxBackend() override;

  DeviceListing& Listing() override { return listing_; }
  DeviceNotifications& Notifications() override { return notifications_; }
  LegacyDriver& Legacy() override { return legacy_; }
  GenericUsb& Usb() override { return usb_; }

  // The udev monitor's descriptor, readable while events wait; -1 when
  // device notifications are unavailable.
  int NotificationFd() const { return notifications_.Fd(); }
  // UI thread: posts every waiting arrival and removal to the registered
  // windows. Never blocks. Returns the number of messages posted.
  int PollNotifications() { return notifications_.Poll(); }

 private:
  UdevPtr udev_;
  KnownInterfaces known_;
  UdevDeviceListing listing_;
  UdevNotifications notifications_;
  LinuxLegacyDriver legacy_;
  LibusbGenericUsb usb_;
};

std::unique_ptr<Backend> CreateLinuxBackend();

}  // namespace platform
