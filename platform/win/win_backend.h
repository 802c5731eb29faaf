// The backend for real devices on Windows: listing through the device-setup
// interface, notifications through a message-only window, the legacy driver
// through DeviceIoControl and the generic driver through WinUSB.
//
// Wiring in a program (UI thread, which must also create the backend: the
// notification window belongs to the thread that creates it):
//   auto backend = platform::CreateWindowsBackend();
//   auto& windows_backend = static_cast<platform::WinBackend&>(*backend);
//   platform::Install(backend.get());
//   platform::SetMessageBoxSink(platform::WindowsMessageBoxSink(main_window));
//   // The program's message loop dispatches the notification window's
//   // messages with everything else; inside ProcessMessages():
//   MessageQueue::Instance().SetPumpHook(
//       [&] { windows_backend.PollNotifications(); });
#pragma once

#include <memory>

#include "platform/backend.h"
#include "platform/win/device_notification_window.h"
#include "platform/win/setupapi_device_listing.h"
#include "platform/win/win_legacy_driver.h"
#include "platform/win/winusb_generic_usb.h"

namespace platform {

class WinBackend : public Backend {
 public:
  DeviceListing& Listing() override { return listing_; }
  DeviceNotifications& Notifications() override { return notifications_; }
  LegacyDriver& Legacy() override { return legacy_; }
  GenericUsb& Usb() override { return usb_; }

  // The notification window (an HWND); null when it could not be created.
  void* NotificationWindow() const { return notifications_.Window(); }
  // UI thread: delivers the waiting device-change notifications to the
  // registered windows. Never blocks. Returns the number of messages posted.
  int PollNotifications() { return notifications_.Poll(); }

 private:
  SetupApiDeviceListing listing_;
  DeviceNotificationWindow notifications_;
  WinLegacyDriver legacy_;
  WinUsbGenericUsb usb_;
};

std::unique_ptr<Backend> CreateWindowsBackend();

}  // namespace platform
