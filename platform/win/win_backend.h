// The backend for real devices on Windows: listing through the device-setup
// interface, notifications through a message-only window, the legacy driver
// through DeviceIoControl and the generic driver through WinUSB; the
// system's own clocks.
//
// Create it on the UI thread: the notification window belongs to the thread
// that creates it, and the system delivers device changes to it only where
// that thread pumps its Windows message queue. A program's Windows message
// loop dispatches the window's messages with everything else (so the hook
// asks for no descriptor and no interval); PumpNotifications() dispatches
// just the notification window's waiting messages, for a thread that runs
// no Windows loop of its own and for the pump hook of ProcessMessages().
#pragma once

#include "platform/backend.h"
#include "platform/win/device_notification_window.h"
#include "platform/win/setupapi_device_listing.h"
#include "platform/win/win_legacy_driver.h"
#include "platform/win/winusb_generic_usb.h"

namespace platform {

class WinBackend : public Backend {
 public:
  // `family_vendor_id`: the family's USB vendor ID (0: not known), for
  // naming a device of the family the system shows but no class lists.
  explicit WinBackend(uint16_t family_vendor_id = 0) : listing_(family_vendor_id) {}

  DeviceListing& Listing() override { return listing_; }
  DeviceNotifications& Notifications() override { return notifications_; }
  LegacyDriver& Legacy() override { return legacy_; }
  GenericUsb& Usb() override { return usb_; }
  // The system's clocks (platform/win/system_clock_win.cpp).
  platform::Clock* Clock() override { return nullptr; }

  // UI thread; never blocks: delivers the device changes waiting for the
  // notification window, which posts what counts into the MessageQueue.
  void PumpNotifications() override { notifications_.Poll(); }

  // The notification window (an HWND); null when it could not be created.
  void* NotificationWindow() const { return notifications_.Window(); }

 private:
  SetupApiDeviceListing listing_;
  DeviceNotificationWindow notifications_;
  WinLegacyDriver legacy_{&notifications_};
  WinUsbGenericUsb usb_{&notifications_};
};

}  // namespace platform
