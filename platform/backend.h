// The set of platform services one backend provides. A program entry (or a
// test) installs exactly one; the system code reaches it through Current().
#pragma once

#include "platform/device_listing.h"
#include "platform/device_notifications.h"
#include "platform/generic_usb.h"
#include "platform/legacy_driver.h"

namespace platform {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual DeviceListing& Listing() = 0;
  virtual DeviceNotifications& Notifications() = 0;
  virtual LegacyDriver& Legacy() = 0;
  virtual GenericUsb& Usb() = 0;
};

// The installed backend. Aborts with a clear message when none is installed.
Backend& Current();
// Installs `backend` (not owned; null uninstalls).
void Install(Backend* backend);
bool IsInstalled();

}  // namespace platform
