/*
 * Opens a device's interface path for overlapped I/O, registers the file with the watcher if there
 * is one, and wraps it in a WinUsbDeviceFile.
 */
#include "platform/win/winusb_generic_usb.h"

#include "platform/strings.h"
#include "platform/win/device_notification_window.h"
#include "platform/win/win_errors.h"
#include "platform/win/winusb_device_file.h"
#include "platform/win/system_calls.h"

namespace platform {

std::unique_ptr<UsbDeviceFile> WinUsbGenericUsb::Open(const UnicodeString& path) {
  HANDLE handle = win::sys::CreateFileW(
      win::WidePtr(path), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  // CreateFileW reports failure with this value, which is not null, so a null test would miss it.
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    win_errors::Set(error, "Opening the USB device " + Narrow(path));
    return nullptr;
  }
  // Shared, because the interface made by Initialize() holds the file too.
  auto file = std::make_shared<WinFileHandle>(handle, "the USB device " + Narrow(path));
  if (watcher_ != nullptr) watcher_->WatchHandle(*file, path);
  return std::make_unique<WinUsbDeviceFile>(std::move(file));
}

}  // namespace platform
