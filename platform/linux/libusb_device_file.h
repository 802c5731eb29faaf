// A USB device opened through libusb (the counterpart of the interface path
// opened as a file). Initialize() claims interface 0.
#pragma once

#include <memory>

#include "platform/generic_usb.h"
#include "platform/linux/libusb_device_handle.h"

namespace platform {

class LibusbDeviceFile : public UsbDeviceFile {
 public:
  explicit LibusbDeviceFile(std::shared_ptr<LibusbDeviceHandle> handle);
  std::unique_ptr<WinUsbInterface> Initialize() override;

 private:
  std::shared_ptr<LibusbDeviceHandle> handle_;
};

}  // namespace platform
