#include "platform/win/winusb_generic_usb.h"

#include "platform/strings.h"
#include "platform/win/win_errors.h"
#include "platform/win/winusb_device_file.h"
#include "platform/win/windows_api.h"

namespace platform {

std::unique_ptr<UsbDeviceFile> WinUsbGenericUsb::Open(const UnicodeString& path) {
  HANDLE handle = ::CreateFileW(
      win::WidePtr(path), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    win_errors::Set(error, "Opening the USB device " + Narrow(path));
    return nullptr;
  }
  return std::make_unique<WinUsbDeviceFile>(std::make_shared<WinFileHandle>(
      handle, "the USB device " + Narrow(path)));
}

}  // namespace platform
