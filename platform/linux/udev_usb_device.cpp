#include "platform/linux/udev_usb_device.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/strings.h"

namespace platform::udev_usb {

namespace {

// Every USB device and interface, as a link to its /sys/devices path.
constexpr const char* kUsbDevicesDirectory = "/sys/bus/usb/devices";

// Parses a decimal bus number or device address (1..255; udev writes them
// zero-padded, "001").
std::optional<uint8_t> ParseNumber(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || value < 1 || value > 255)
    return std::nullopt;
  while (*end == '\n' || *end == ' ') ++end;
  if (*end != '\0') return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::optional<uint8_t> NumberOf(udev_device* device, const char* property,
                                const char* attribute) {
  if (auto value = ParseNumber(udev_device_get_property_value(device, property)))
    return value;
  return ParseNumber(udev_device_get_sysattr_value(device, attribute));
}

}  // namespace

std::string InterfacePath(udev_device* device) {
  const char* syspath = udev_device_get_syspath(device);
  return Narrow(LowerPath(Widen(UdevText(syspath))));
}

std::optional<Guid> InterfaceClass(udev_device* device) {
  const char* text =
      udev_device_get_property_value(device, kInterfaceClassProperty);
  Guid parsed{};
  if (text == nullptr || !GuidFromString(text, &parsed)) return std::nullopt;
  return parsed;
}

bool IsUsbDevice(udev_device* device) {
  return UdevText(udev_device_get_subsystem(device)) == kUsbSubsystem &&
         UdevText(udev_device_get_devtype(device)) == kUsbDeviceType;
}

std::optional<UsbBusAddress> BusAddress(udev_device* device) {
  auto bus = NumberOf(device, "BUSNUM", "busnum");
  auto address = NumberOf(device, "DEVNUM", "devnum");
  if (!bus || !address) return std::nullopt;
  return UsbBusAddress{*bus, *address};
}

std::vector<UdevDevicePtr> ListUsbDevices(udev* context, bool* failed) {
  std::vector<UdevDevicePtr> devices;
  *failed = true;
  if (context == nullptr) return devices;
  std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(kUsbDevicesDirectory), closedir);
  if (!directory) {
    // No USB bus registered (no host controller): no device.
    *failed = errno != ENOENT;
    return devices;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) return devices;
      break;
    }
    // An interface's name has a colon ("1-2:1.0"), a device's has none
    // ("usb1", "1-2", "3-1.4.2"): interfaces are left out before udev
    // makes a device of them.
    if (entry->d_name[0] == '.' || std::strchr(entry->d_name, ':') != nullptr) continue;
    names.emplace_back(entry->d_name);
  }
  *failed = false;
  for (const std::string& name : names) {
    const std::string link = std::string(kUsbDevicesDirectory) + "/" + name;
    UdevDevicePtr device(udev_device_new_from_syspath(context, link.c_str()));
    // Gone since the directory was read, or not a whole device: left out.
    if (device && IsUsbDevice(device.get())) devices.push_back(std::move(device));
  }
  std::sort(devices.begin(), devices.end(), [](const UdevDevicePtr& a, const UdevDevicePtr& b) {
    return UdevText(udev_device_get_syspath(a.get())) < UdevText(udev_device_get_syspath(b.get()));
  });
  return devices;
}

UdevDevicePtr FindByPath(udev* context, const std::string& path) {
  // Sysfs names of USB devices are lower-case as a rule: then the path is
  // the device's own, found without listing every USB device and
  // interface. Anything else (an upper-case name, a path that resolves
  // elsewhere) is looked for among all of them.
  if (context != nullptr) {
    UdevDevicePtr direct(udev_device_new_from_syspath(context, path.c_str()));
    if (direct && IsUsbDevice(direct.get()) && InterfacePath(direct.get()) == path)
      return direct;
  }
  bool failed = false;
  for (UdevDevicePtr& device : ListUsbDevices(context, &failed)) {
    if (InterfacePath(device.get()) == path) return std::move(device);
  }
  return nullptr;
}

}  // namespace platform::udev_usb
