#include "platform/linux/udev_device_listing.h"

#include "platform/last_error.h"
#include "platform/linux/udev_usb_device.h"
#include "platform/strings.h"

namespace platform {

UdevDeviceListing::UdevDeviceListing(udev* context, KnownInterfaces& known)
    : context_(context), known_(known) {}

bool UdevDeviceListing::ListInterfaces(const Guid& interface_class,
                                       std::vector<UnicodeString>* paths) {
  bool failed = false;
  std::vector<UdevDevicePtr> devices = udev_usb::ListUsbDevices(context_, &failed);
  if (failed) {
    SetLastError(ERROR_GEN_FAILURE,
                 "The list of USB devices could not be read from udev "
                 "(is /sys mounted and udev running?).");
    return false;
  }
  for (const UdevDevicePtr& device : devices) {
    std::optional<Guid> bound = udev_usb::InterfaceClass(device.get());
    if (!bound || !(*bound == interface_class)) continue;
    const std::string path = udev_usb::InterfacePath(device.get());
    known_.Remember(path, interface_class);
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

}  // namespace platform
