// Opening the generic USB interface of a device by its interface path: the
// path opened as a file for overlapped I/O (CreateFileW with
// FILE_FLAG_OVERLAPPED, as the generic driver requires).
#pragma once

#include "platform/generic_usb.h"

namespace platform {

class DeviceNotificationWindow;

class WinUsbGenericUsb : public GenericUsb {
 public:
  // Each open file is watched by `watcher` (may be null) for the system's
  // requests to let go of the device.
  explicit WinUsbGenericUsb(DeviceNotificationWindow* watcher = nullptr) : watcher_(watcher) {}

  std::unique_ptr<UsbDeviceFile> Open(const UnicodeString& path) override;

 private:
  DeviceNotificationWindow* watcher_;
};

}  // namespace platform
