// What the backend reads from a udev record of a USB device: its interface
// path, the interface class the udev rules bound it to, and where libusb
// finds it now (bus number and device address).
#pragma once

#include <libudev.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/udev_ptr.h"
#include "platform/types.h"

namespace platform {

struct UsbBusAddress {
  uint8_t bus = 0;
  uint8_t address = 0;
};

namespace udev_usb {

// The interface path: the sysfs path of the device, lower-cased. Sysfs paths
// are port based, so the path stays the same when the device re-enumerates
// on the same port.
std::string InterfacePath(udev_device* device);

// The class of the KVR7_INTERFACE_CLASS property, if it holds a GUID.
std::optional<Guid> InterfaceClass(udev_device* device);

// True for a whole USB device (not one of its interfaces).
bool IsUsbDevice(udev_device* device);

// Bus number and device address as the kernel reports them now (the udev
// properties BUSNUM/DEVNUM, else the sysfs attributes busnum/devnum).
std::optional<UsbBusAddress> BusAddress(udev_device* device);

// A glob (fnmatch) that every text InterfaceClass() reads as
// `interface_class` matches: with or without braces, hex digits in either
// case. It matches some texts that are not that class too; the caller still
// reads the class.
std::string ClassPropertyGlob(const Guid& interface_class);

// Every present USB device, in udev's enumeration order. Empty with
// `*failed` true when udev could not enumerate at all. With `with_property`,
// only the devices that carry that udev property with a value that matches
// `value_glob` (by default any value): udev tests it while it scans, so the
// hubs, keyboards and interfaces of a busy bus, and the family's devices of
// another class, get no second device object of ours (each a walk of its
// sysfs path and a read of its uevent file and udev record).
std::vector<UdevDevicePtr> EnumerateUsbDevices(udev* context, bool* failed,
                                               const char* with_property = nullptr,
                                               const char* value_glob = "*");

// The present USB device whose lower-cased sysfs path is `path`.
UdevDevicePtr FindByPath(udev* context, const std::string& path);

}  // namespace udev_usb
}  // namespace platform
