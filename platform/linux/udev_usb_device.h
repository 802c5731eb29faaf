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

// Every present USB device (not its interfaces), in the order of their
// sysfs paths. Empty with `*failed` true when the devices could not be read
// at all. Interfaces are told apart by their sysfs names before udev reads
// anything of them, so a busy bus costs one device object per device.
std::vector<UdevDevicePtr> ListUsbDevices(udev* context, bool* failed);

// The present USB device whose lower-cased sysfs path is `path`.
UdevDevicePtr FindByPath(udev* context, const std::string& path);

}  // namespace udev_usb
}  // namespace platform
