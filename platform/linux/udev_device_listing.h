// Listing of device interfaces by class on libudev: the present USB devices
// whose KVR7_INTERFACE_CLASS property (set by the family's udev rules) names
// the class. Each path listed is remembered with its class, so that the
// device's later removal can be matched to the class.
#pragma once

#include <libudev.h>

#include "platform/device_listing.h"
#include "platform/linux/known_interfaces.h"

namespace platform {

class UdevDeviceListing : public DeviceListing {
 public:
  // `context` may be null (udev unavailable): every listing then fails.
  UdevDeviceListing(udev* context, KnownInterfaces& known);

  bool ListInterfaces(const Guid& interface_class,
                      std::vector<UnicodeString>* paths) override;
  // The port is the device's sysfs name ("1-2", "3-1.4"); the serial its
  // sysfs attribute `serial`, which the kernel read at enumeration.
  DeviceFacts Describe(const UnicodeString& path) override;

 private:
  udev* context_;
  KnownInterfaces& known_;
};

}  // namespace platform
