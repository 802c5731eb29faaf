#include "platform/win/win_file_handle.h"

#include "platform/win/win_errors.h"
#include "platform/win/windows_api.h"

namespace platform {

WinFileHandle::WinFileHandle(void* handle, std::string description)
    : handle_(handle), description_(std::move(description)) {}

WinFileHandle::~WinFileHandle() { Close(); }

bool WinFileHandle::Close() {
  if (handle_ == nullptr) return true;
  HANDLE handle = handle_;
  handle_ = nullptr;
  if (!::CloseHandle(handle)) {
    const DWORD error = ::GetLastError();
    win_errors::Set(error, "Closing " + description_);
    return false;
  }
  return true;
}

}  // namespace platform
