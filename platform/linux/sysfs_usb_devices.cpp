#include "platform/linux/sysfs_usb_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/linux/udev_ptr.h"

namespace platform::sysfs_usb {

namespace {

// Every USB device and interface, as a link to its /sys/devices path.
constexpr std::string_view kUsbDevicesDirectory = "/sys/bus/usb/devices";
// udev's record of each device it has handled, by device numbers.
constexpr std::string_view kUdevDataDirectory = "/run/udev/data";
// Both files are a few hundred bytes; a longer one is cut here.
constexpr size_t kMaxFileBytes = 16 * 1024;

// The whole (small) file at `path`; nullopt when it cannot be read. A read
// that returns less than asked has reached the end (sysfs hands out an
// attribute in one read, a regular file returns less only at its end), so
// a small file costs an open, one read and a close. Read by position: no
// file offset is needed.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  size_t used = 0;
  for (;;) {
    const size_t asked = text.size() - used;
    const ssize_t got = pread(fd, text.data() + used, asked, static_cast<off_t>(used));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return std::nullopt;
    }
    used += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < asked || text.size() >= kMaxFileBytes) break;
    text.resize(text.size() * 2);
  }
  close(fd);
  text.resize(used);
  return text;
}

// The value of `key` in lines of the form <prefix>KEY=VALUE.
std::optional<std::string_view> ValueOf(std::string_view text, std::string_view prefix,
                                        std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() <= prefix.size() + key.size() || line.substr(0, prefix.size()) != prefix)
      continue;
    line.remove_prefix(prefix.size());
    if (line.substr(0, key.size()) == key && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

std::optional<Guid> ParseClass(std::optional<std::string_view> text) {
  Guid parsed{};
  if (!text || !GuidFromString(std::string(*text), &parsed)) return std::nullopt;
  return parsed;
}

// The vendor ID of a uevent's PRODUCT value "vvvv/pppp/bcd" (hex, without
// leading zeros); 0 when it is not of that form.
uint16_t VendorOfProduct(std::optional<std::string_view> product) {
  if (!product) return 0;
  const std::string_view vendor = product->substr(0, product->find('/'));
  if (vendor.empty() || vendor.size() > 4 || vendor.size() == product->size()) return 0;
  uint16_t value = 0;
  for (const char c : vendor) {
    int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return 0;
    value = static_cast<uint16_t>(value * 16 + digit);
  }
  return value;
}

// A device's entry from its uevent file; nullopt for anything but a whole
// USB device, or one that has gone.
std::optional<UsbDeviceEntry> ReadEntry(const Roots& roots, const std::string& name) {
  const std::optional<std::string> uevent = ReadSmallFile(
      roots.root + std::string(kUsbDevicesDirectory) + "/" + name + "/uevent");
  if (!uevent || ValueOf(*uevent, "", "DEVTYPE") != std::string_view(kUsbDeviceType))
    return std::nullopt;
  UsbDeviceEntry entry{name, ParseClass(ValueOf(*uevent, "", kInterfaceClassProperty)),
                       VendorOfProduct(ValueOf(*uevent, "", "PRODUCT"))};
  if (entry.interface_class) return entry;
  // On a running system the rules' property lives in udev's record, named
  // by the device numbers. A device without numbers has no node to open:
  // no class is looked for.
  const auto major = ValueOf(*uevent, "", "MAJOR");
  const auto minor = ValueOf(*uevent, "", "MINOR");
  if (!major || !minor) return entry;
  const std::optional<std::string> record =
      ReadSmallFile(roots.root + std::string(kUdevDataDirectory) + "/c" + std::string(*major) +
                    ":" + std::string(*minor));
  if (record) entry.interface_class = ParseClass(ValueOf(*record, "E:", kInterfaceClassProperty));
  return entry;
}

}  // namespace

bool ReadUsbDevices(const Roots& roots, std::vector<UsbDeviceEntry>* devices) {
  devices->clear();
  const std::string directory_path = roots.root + std::string(kUsbDevicesDirectory);
  std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(directory_path.c_str()), closedir);
  if (!directory) return errno == ENOENT;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) return false;
      break;
    }
    // An interface's name has a colon ("1-2:1.0"), a device's has none
    // ("usb1", "1-2", "3-1.4.2"): interfaces are left out unread.
    if (entry->d_name[0] == '.' || std::strchr(entry->d_name, ':') != nullptr) continue;
    names.emplace_back(entry->d_name);
  }
  directory.reset();
  for (const std::string& name : names) {
    // Gone since the directory was read, or not a whole device: left out.
    if (std::optional<UsbDeviceEntry> entry = ReadEntry(roots, name))
      devices->push_back(std::move(*entry));
  }
  return true;
}

std::string DevicePath(const Roots& roots, const std::string& name) {
  const std::string link = roots.root + std::string(kUsbDevicesDirectory) + "/" + name;
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
  if (length <= 0) return std::string();
  // The link is relative to the directory ("../../../devices/..."): resolved
  // by its text, as sysfs links hold no further links on the way.
  std::string path = target[0] == '/' ? std::string() : std::string(kUsbDevicesDirectory);
  std::string_view rest(target, static_cast<size_t>(length));
  while (!rest.empty()) {
    const size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const size_t last = path.rfind('/');
      path.resize(last == std::string::npos ? 0 : last);
      continue;
    }
    path += '/';
    path += part;
  }
  // An absolute link names a path under the root.
  if (target[0] == '/' && !roots.root.empty() && path.rfind(roots.root, 0) == 0)
    path.erase(0, roots.root.size());
  return path;
}

}  // namespace platform::sysfs_usb
