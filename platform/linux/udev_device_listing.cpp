/*
 * Finds the USB devices that carry a given interface class, and those of the family that carry
 * none. ListInterfaces filters one reading of sysfs and udev's records by class, resolves the
 * matches' paths and enters them in the KnownInterfaces object, which the notifications consult on
 * removal. Between BeginPass and its EndPass, listings share the first successful reading.
 */
#include "platform/linux/udev_device_listing.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/last_error.h"
#include "platform/linux/udev_ptr.h"
#include "platform/linux/udev_usb_device.h"
#include "platform/strings.h"

namespace platform {

UdevDeviceListing::UdevDeviceListing(udev* context, KnownInterfaces& known,
                                     sysfs_usb::Roots roots, uint16_t family_vendor_id)
    : context_(context), known_(known), roots_(std::move(roots)),
      family_vendor_id_(family_vendor_id) {}

void UdevDeviceListing::BeginPass() { ++pass_depth_; }

void UdevDeviceListing::EndPass() {
  // Passes nest: after two BeginPass calls the first EndPass only lowers the depth to 1, and the
  // second drops the reading. An EndPass without a pass does nothing.
  if (pass_depth_ > 0 && --pass_depth_ == 0) pass_devices_.reset();
}

bool UdevDeviceListing::ListInterfaces(const Guid& interface_class,
                                       std::vector<UnicodeString>* paths) {
  std::vector<sysfs_usb::UsbDeviceEntry> read;
  const std::vector<sysfs_usb::UsbDeviceEntry>* devices = &read;
  if (pass_depth_ > 0 && pass_devices_) {
    devices = &*pass_devices_;
  } else {
    if (context_ == nullptr || !sysfs_usb::ReadUsbDevices(roots_, &read)) {
      SetLastError(ERROR_GEN_FAILURE,
                   "The list of USB devices could not be read from udev "
                   "(is /sys mounted and udev running?).");
      return false;
    }
    // Only a successful reading is kept, so after a failure the next listing of the pass reads
    // again.
    if (pass_depth_ > 0) devices = &pass_devices_.emplace(std::move(read));
  }
  // Only the devices of the class have their paths resolved; listed in the
  // order of their paths, as udev's enumeration lists.
  std::vector<std::string> found;
  for (const sysfs_usb::UsbDeviceEntry& device : *devices) {
    if (!device.interface_class || !(*device.interface_class == interface_class)) continue;
    std::string path = sysfs_usb::DevicePath(roots_, device.name);
    if (!path.empty()) found.push_back(std::move(path));
  }
  std::sort(found.begin(), found.end());
  for (const std::string& syspath : found) {
    // Lower-cased just as InterfacePath does for udev events, so that a removal finds the path
    // remembered here.
    const std::string path = Narrow(LowerPath(Widen(syspath)));
    known_.Remember(path, interface_class);
    // A null `paths` still remembers the devices; otherwise they are appended to what the list
    // holds.
    if (paths != nullptr) paths->push_back(Widen(path));
  }
  return true;
}

DeviceListing::DeviceFacts UdevDeviceListing::Describe(const UnicodeString& path) {
  DeviceFacts facts;
  const UdevDevicePtr device = udev_usb::FindByPath(context_, Narrow(LowerPath(path)));
  if (!device) return facts;
  if (const char* name = udev_device_get_sysname(device.get())) facts.port = name;
  if (const char* serial = udev_device_get_sysattr_value(device.get(), "serial")) {
    facts.serial = serial;
  }
  return facts;
}

std::vector<DeviceListing::UnreachableDevice> UdevDeviceListing::ListUnreachable(
    const std::vector<Guid>& /*searched*/) {
  std::vector<UnreachableDevice> found;
  std::vector<sysfs_usb::UsbDeviceEntry> devices;
  // Reads afresh even within a pass; a failed reading gives an empty list, not an error.
  if (family_vendor_id_ == 0 || !sysfs_usb::ReadUsbDevices(roots_, &devices)) return found;
  for (const sysfs_usb::UsbDeviceEntry& device : devices) {
    if (device.vendor_id != family_vendor_id_ || device.interface_class) continue;
    UnreachableDevice unreachable;
    unreachable.cause = UnreachableDevice::Cause::kNoDriver;
    unreachable.port = device.name;
    found.push_back(std::move(unreachable));
  }
  return found;
}

}  // namespace platform
