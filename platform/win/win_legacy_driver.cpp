/*
 * Opens a driver's interface path as an overlapped file and hands the handle to a
 * WinLegacyDriverFile, which then owns it.
 */
#include "platform/win/win_legacy_driver.h"

#include "platform/strings.h"
#include "platform/win/device_notification_window.h"
#include "platform/win/win_errors.h"
#include "platform/win/win_legacy_driver_file.h"
#include "platform/win/system_calls.h"

namespace platform {

std::unique_ptr<LegacyDriverFile> WinLegacyDriver::Open(const UnicodeString& path) {
  // Overlapped, so that every request can be given up after a time-out.
  HANDLE handle = win::sys::CreateFileW(
      win::WidePtr(path), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Taken first: a system call made while the message is built could overwrite the thread's last
    // error.
    const DWORD error = ::GetLastError();
    win_errors::Set(error, "Opening the legacy driver at " + Narrow(path));
    return nullptr;
  }
  auto file = std::make_unique<WinFileHandle>(handle, "the legacy driver at " + Narrow(path));
  // Has to come before the move below, which leaves `file` null.
  if (watcher_ != nullptr) watcher_->WatchHandle(*file, path);
  return std::make_unique<WinLegacyDriverFile>(std::move(file));
}

}  // namespace platform
