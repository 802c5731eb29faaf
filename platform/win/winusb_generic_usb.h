// Opening the generic USB interface of a device by its interface path: the
// path opened as a file for overlapped I/O (CreateFileW with
// FILE_FLAG_OVERLAPPED, as the generic driver requires), then initialised
// as a USB interface handle (WinUsb_Initialize).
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

class WinUsbGenericUsb : public GenericUsb {
 public:
  std::unique_ptr<UsbDeviceFile> Open(const UnicodeString& path) override;
};

}  // namespace platform
