// Listing of device interfaces by class with the device-setup interface:
// SetupDiGetClassDevsW (present interfaces of the class),
// SetupDiEnumDeviceInterfaces and SetupDiGetDeviceInterfaceDetailW for each
// interface's path.
#pragma once

#include "platform/device_listing.h"

namespace platform {

class SetupApiDeviceListing : public DeviceListing {
 public:
  bool ListInterfaces(const Guid& interface_class,
                      std::vector<UnicodeString>* paths) override;
};

}  // namespace platform
