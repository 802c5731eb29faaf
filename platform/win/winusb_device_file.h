// A device's interface path opened as a file for overlapped I/O.
// Initialize() makes it a USB interface handle of the generic driver
// (WinUsb_Initialize); the file stays open until both are gone.
#pragma once

#include <memory>

#include "platform/generic_usb.h"
#include "platform/win/win_file_handle.h"

namespace platform {

class WinUsbDeviceFile : public UsbDeviceFile {
 public:
  explicit WinUsbDeviceFile(std::shared_ptr<WinFileHandle> file);
  std::unique_ptr<WinUsbInterface> Initialize() override;

 private:
  std::shared_ptr<WinFileHandle> file_;
};

}  // namespace platform
