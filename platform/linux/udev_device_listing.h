// Listing of device interfaces by class on Linux: the present USB devices
// whose KVR7_INTERFACE_CLASS property (set by the family's udev rules) names
// the class, read from sysfs and udev's records (sysfs_usb_devices.h). Each
// path listed is remembered with its class, so that the device's later
// removal can be matched to the class. Within a pass (ListingPass) the
// devices are read once, by the first listing, and dropped when the pass
// ends: the check's listings of its classes share one reading, and no
// reading outlives the check.
#pragma once

#include <libudev.h>

#include <optional>
#include <vector>

#include "platform/device_listing.h"
#include "platform/linux/known_interfaces.h"
#include "platform/linux/sysfs_usb_devices.h"

namespace platform {

class UdevDeviceListing : public DeviceListing {
 public:
  // `context` may be null (udev unavailable): every listing then fails.
  // `roots`: where the system's files are (tests lay out their own).
  // `family_vendor_id`: the family's USB vendor ID, 0 when the build was
  // not told it (no device is then found unreachable).
  UdevDeviceListing(udev* context, KnownInterfaces& known, sysfs_usb::Roots roots = {},
                    uint16_t family_vendor_id = 0);

  bool ListInterfaces(const Guid& interface_class,
                      std::vector<UnicodeString>* paths) override;
  // The port is the device's sysfs name ("1-2", "3-1.4"); the serial its
  // sysfs attribute `serial`, which the kernel read at enumeration.
  DeviceFacts Describe(const UnicodeString& path) override;
  // The family's devices the udev rules gave no class: the rules are not
  // installed, do not match, or were added after the device was plugged
  // in. (A device the rules classed but this user may not open is listed,
  // and its open is refused.)
  std::vector<UnreachableDevice> ListUnreachable(const std::vector<Guid>& searched) override;
  void BeginPass() override;
  void EndPass() override;

 private:
  udev* context_;
  KnownInterfaces& known_;
  const sysfs_usb::Roots roots_;
  const uint16_t family_vendor_id_;
  int pass_depth_ = 0;
  // The devices the open pass read; none outside a pass.
  std::optional<std::vector<sysfs_usb::UsbDeviceEntry>> pass_devices_;
};

}  // namespace platform
