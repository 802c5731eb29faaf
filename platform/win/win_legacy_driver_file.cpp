#include "platform/win/win_legacy_driver_file.h"

#include <cstdio>

#include "platform/last_error.h"
#include "platform/win/win_errors.h"
#include "platform/win/windows_api.h"

namespace platform {

WinLegacyDriverFile::WinLegacyDriverFile(std::unique_ptr<WinFileHandle> file)
    : file_(std::move(file)) {}

bool WinLegacyDriverFile::DeviceIoControl(uint32_t code, const void* in,
                                          uint32_t in_length, void* out,
                                          uint32_t out_length,
                                          uint32_t* returned) {
  if (file_->get() == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD count = 0;
  // The input buffer is only read; the API takes it as non-const.
  if (!::DeviceIoControl(file_->get(), code, const_cast<void*>(in), in_length,
                         out, out_length, &count, nullptr)) {
    const DWORD error = ::GetLastError();
    char what[64];
    std::snprintf(what, sizeof(what), "The I/O control request 0x%08X",
                  static_cast<unsigned>(code));
    win_errors::Set(error, std::string(what) + " on " + file_->description());
    return false;
  }
  if (returned != nullptr) *returned = count;
  return true;
}

bool WinLegacyDriverFile::Close() { return file_->Close(); }

}  // namespace platform
