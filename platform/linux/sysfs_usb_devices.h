// One reading of the present USB devices for the listing, from the files the
// kernel and udev keep, without making a udev device of each: the names in
// the bus's device directory (interfaces left out by name), each device's
// uevent file (its type and device numbers) and, for a device whose class
// the uevent does not carry, udev's record of it (the property the udev
// rules set). A device costs one or two small file reads, which matters on
// a busy bus: every system call of the check runs on the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::sysfs_usb {

struct UsbDeviceEntry {
  // The sysfs name: "usb1", "1-2", "3-1.4.2".
  std::string name;
  // The KVR7_INTERFACE_CLASS property, when it holds a GUID.
  std::optional<Guid> interface_class;
  // idVendor, from the uevent's PRODUCT ("1a2b/3/100"); 0 when unreadable.
  uint16_t vendor_id = 0;
};

// Where the files are read: the root of the system's files ("" on a
// running system; a directory laid out alike in tests).
struct Roots {
  std::string root;
};

// Every present whole USB device, in the directory's order. False when the
// bus's directory exists but could not be read; no directory (no host
// controller) is no device.
bool ReadUsbDevices(const Roots& roots, std::vector<UsbDeviceEntry>* devices);

// The device's sysfs path ("/sys/devices/pci0000:00/.../1-2", as udev gives
// it, without the root), resolved from its link in the bus's directory;
// empty when the device has gone meanwhile.
std::string DevicePath(const Roots& roots, const std::string& name);

}  // namespace platform::sysfs_usb
