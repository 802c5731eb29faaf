// Listing of device interfaces by class with the device-setup interface:
// SetupDiGetClassDevsW (present interfaces of the class),
// SetupDiEnumDeviceInterfaces and SetupDiGetDeviceInterfaceDetailW for each
// interface's path; SetupDiOpenDeviceInterfaceW for what the system records
// of one path.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/device_listing.h"

namespace platform {

class SetupApiDeviceListing : public DeviceListing {
 public:
  // `family_vendor_id`: the family's USB vendor ID, 0 when the build was
  // not told it (no device is then found unreachable).
  explicit SetupApiDeviceListing(uint16_t family_vendor_id = 0)
      : family_vendor_id_(family_vendor_id) {}

  bool ListInterfaces(const Guid& interface_class,
                      std::vector<UnicodeString>* paths) override;
  // The serial is the device instance ID (which carries the USB serial
  // number when the device has one), the port the device's location
  // information ("Port_#0002.Hub_#0001"); both read from the device-setup
  // records of the interface path, never from the device.
  DeviceFacts Describe(const UnicodeString& path) override;
  // The USB enumerator's devices of the family's vendor ID (hardware ID
  // "USB\VID_xxxx&..."), with the driver service the system records for
  // each: none, or another than the family's (a composite device's parent,
  // usbccgp, is left out: its functions are listed themselves). A device at
  // the location of an interface the searched classes list is reached and
  // left out.
  std::vector<UnreachableDevice> ListUnreachable(const std::vector<Guid>& searched) override;

 private:
  const uint16_t family_vendor_id_;
};

}  // namespace platform
