/*
 * Turns an opened device file into an interface object of the generic driver, which shares
 * ownership of the file.
 */
#include "platform/win/winusb_device_file.h"

#include "platform/win/native_winusb_interface.h"
#include "platform/win/win_errors.h"
#include "platform/win/system_calls.h"

namespace platform {

WinUsbDeviceFile::WinUsbDeviceFile(std::shared_ptr<WinFileHandle> file)
    : file_(std::move(file)) {}

std::unique_ptr<WinUsbInterface> WinUsbDeviceFile::Initialize() {
  WINUSB_INTERFACE_HANDLE usb = nullptr;
  if (!win::sys::WinUsb_Initialize(file_->get(), &usb)) {
    const DWORD error = ::GetLastError();
    win_errors::Set(error, "Initialising the generic USB driver on " +
                               file_->description());
    return nullptr;
  }
  // file_ is copied, not moved, so this object keeps the file for its own later use.
  return std::make_unique<NativeWinUsbInterface>(file_, usb);
}

}  // namespace platform
