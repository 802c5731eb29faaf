#include "platform/linux/udev_usb_device.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/strings.h"

namespace platform::udev_usb {

namespace {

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

std::string ClassPropertyGlob(const Guid& interface_class) {
  // GuidToString gives "{XXXXXXXX-...}"; the braces are optional to the
  // parser and hex digits may be either case.
  std::string glob = "*";
  for (const char c : GuidToString(interface_class)) {
    if (c == '{' || c == '}') continue;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f') {
      glob += {'[', lower, static_cast<char>(std::toupper(static_cast<unsigned char>(c))), ']'};
    } else {
      glob += c;
    }
  }
  return glob + '*';
}

std::vector<UdevDevicePtr> EnumerateUsbDevices(udev* context, bool* failed,
                                               const char* with_property,
                                               const char* value_glob) {
  std::vector<UdevDevicePtr> devices;
  *failed = true;
  if (context == nullptr) return devices;
  UdevEnumeratePtr enumerate(udev_enumerate_new(context));
  if (!enumerate) return devices;
  if (udev_enumerate_add_match_subsystem(enumerate.get(), kUsbSubsystem) < 0 ||
      (with_property != nullptr &&
       udev_enumerate_add_match_property(enumerate.get(), with_property, value_glob) < 0) ||
      udev_enumerate_scan_devices(enumerate.get()) < 0)
    return devices;
  *failed = false;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry,
                          udev_enumerate_get_list_entry(enumerate.get())) {
    UdevDevicePtr device(udev_device_new_from_syspath(
        context, udev_list_entry_get_name(entry)));
    if (device && IsUsbDevice(device.get()))
      devices.push_back(std::move(device));
  }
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
  for (UdevDevicePtr& device : EnumerateUsbDevices(context, &failed)) {
    if (InterfacePath(device.get()) == path) return std::move(device);
  }
  return nullptr;
}

}  // namespace platform::udev_usb
