// Listing of device interfaces by class with the device-setup interface:
// SetupDiGetClassDevsW (present interfaces of the class),
// SetupDiEnumDeviceInterfaces and SetupDiGetDeviceInterfaceDetailW for each
// interface's path; SetupDiOpenDeviceInterfaceW for what the system records
// of one path.
#pragma once

#include "platform/device_listing.h"

namespace platform {

class SetupApiDeviceListing : public DeviceListing {
 public:
  bool ListInterfaces(const Guid& interface_class,
                      std::vector<UnicodeString>* paths) override;
  // The serial is the device instance ID (which carries the USB serial
  // number when the device has one), the port the device's location
  // information ("Port_#0002.Hub_#0001"); both read from the device-setup
  // records of the interface path, never from the device.
  DeviceFacts Describe(const UnicodeString& path) override;
};

}  // namespace platform
