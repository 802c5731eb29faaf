// Owning pointers for libudev objects: each releases its reference with the
// matching udev_*_unref when it goes out of scope.
#pragma once

#include <libudev.h>

#include <memory>
#include <string>

namespace platform {

struct UdevUnref {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};

using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevUnref>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevUnref>;

// The udev property that binds a USB device to a device-interface class;
// the family's udev rules set it to the class GUID in its text form.
inline constexpr const char* kInterfaceClassProperty = "KVR7_INTERFACE_CLASS";
inline constexpr const char* kUsbSubsystem = "usb";
inline constexpr const char* kUsbDeviceType = "usb_device";

// A property or attribute value as a string ("" when absent).
inline std::string UdevText(const char* value) { return value ? value : ""; }

}  // namespace platform
