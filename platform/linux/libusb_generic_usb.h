// Opening the generic USB interface of a device by its interface path.
//
// The path (a lower-cased sysfs path) is mapped to the libusb device at
// every open: the bus number and device address are read afresh from udev,
// because they change whenever the device re-enumerates while its sysfs path
// stays the same. The libusb context (with its event thread) is created on
// the first open; an open that cannot create it fails, and the next open
// tries again.
#pragma once

#include <libudev.h>

#include <memory>

#include "platform/generic_usb.h"
#include "platform/linux/libusb_context.h"
#include "platform/linux/udev_usb_device.h"

namespace platform {

class LibusbGenericUsb : public GenericUsb {
 public:
  // `start_thread` starts the libusb event thread (a seam for tests).
  explicit LibusbGenericUsb(udev* context,
                            ThreadStarter start_thread = StartStdThread);
  ~LibusbGenericUsb() override;

  std::unique_ptr<UsbDeviceFile> Open(const UnicodeString& path) override;

 private:
  bool EnsureContext();
  // A referenced libusb device at `where`, or null.
  libusb_device* FindDevice(const UsbBusAddress& where);

  udev* udev_;
  ThreadStarter start_thread_;
  std::shared_ptr<LibusbContext> context_;
};

}  // namespace platform
