#include "platform/win/win_legacy_driver.h"

#include "platform/strings.h"
#include "platform/win/win_errors.h"
#include "platform/win/win_legacy_driver_file.h"
#include "platform/win/windows_api.h"

namespace platform {

std::unique_ptr<LegacyDriverFile> WinLegacyDriver::Open(const UnicodeString& path) {
  HANDLE handle = ::CreateFileW(win::WidePtr(path), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    win_errors::Set(error, "Opening the legacy driver at " + Narrow(path));
    return nullptr;
  }
  return std::make_unique<WinLegacyDriverFile>(std::make_unique<WinFileHandle>(
      handle, "the legacy driver at " + Narrow(path)));
}

}  // namespace platform
