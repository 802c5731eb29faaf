// Opening the generic USB interface of a device by its interface path.
//
// The path (a lower-cased sysfs path) is mapped to the libusb device at
// every open: the bus number and device address are read afresh from udev,
// because they change whenever the device re-enumerates while its sysfs path
// stays the same. The libusb context is created on the first open.
#pragma once

#include <libudev.h>

#include <memory>

#include "platform/generic_usb.h"
#include "platform/linux/libusb_context.h"
#include "platform/linux/udev_usb_device.h"

namespace platform {

class LibusbGenericUsb : public GenericUsb {
 public:
  explicit LibusbGenericUsb(udev* context);
  ~LibusbGenericUsb() override;

  std::unique_ptr<UsbDeviceFile> Open(const UnicodeString& path) override;

 private:
  bool EnsureContext();
  // A referenced libusb device at `where`, or null.
  libusb_device* FindDevice(const UsbBusAddress& where);

  udev* udev_;
  std::shared_ptr<LibusbContext> context_;
};

}  // namespace platform
