#include "platform/win/winusb_generic_usb.h"

#include "platform/strings.h"
#include "platform/win/native_winusb_interface.h"
#include "platform/win/win_errors.h"
#include "platform/win/windows_api.h"

namespace platform {

WinUsbDeviceFile::WinUsbDeviceFile(std::shared_ptr<WinFileHandle> file)
    : file_(std::move(file)) {}

std::unique_ptr<WinUsbInterface> WinUsbDeviceFile::Initialize() {
  WINUSB_INTERFACE_HANDLE usb = nullptr;
  if (!::WinUsb_Initialize(file_->get(), &usb)) {
    const DWORD error = ::GetLastError();
    win_errors::Set(error, "Initialising the generic USB driver on " +
                               file_->description());
    return nullptr;
  }
  return std::make_unique<NativeWinUsbInterface>(file_, usb);
}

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
