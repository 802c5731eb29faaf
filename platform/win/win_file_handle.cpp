/*
 * Owns a file handle through an ordered shutdown: the watch ends first, then the handle closes,
 * then kept I/O is freed. LetGo runs the release hook before that.
 */
#include "platform/win/win_file_handle.h"

#include "platform/win/bounded_io.h"
#include "platform/win/device_notification_window.h"
#include "platform/win/system_calls.h"
#include "platform/win/win_errors.h"

namespace platform {

WinFileHandle::WinFileHandle(void* handle, std::string description)
    : handle_(handle), description_(std::move(description)) {}

WinFileHandle::~WinFileHandle() { Close(); }

void WinFileHandle::SetWatch(DeviceNotificationWindow* window, void* token) {
  watch_window_ = window;
  watch_token_ = token;
}

void WinFileHandle::LetGo() {
  if (handle_ == nullptr) return;
  // Moved out and cleared first, so the hook runs at most once.
  std::function<void()> hook = std::move(release_hook_);
  release_hook_ = nullptr;
  if (hook) hook();
  Close();
}

bool WinFileHandle::Close() {
  if (watch_window_ != nullptr) {
    DeviceNotificationWindow* window = watch_window_;
    void* token = watch_token_;
    // Forgotten before the call, so a nested Close finds no watch to end.
    ForgetWatch();
    window->UnwatchHandle(token);
  }
  if (handle_ == nullptr) {
    ReleaseKeptIo();
    return true;
  }
  HANDLE handle = handle_;
  // Cleared even if closing fails, so the handle is never closed twice.
  handle_ = nullptr;
  const bool closed = win::sys::CloseHandle(handle);
  const DWORD error = closed ? ERROR_SUCCESS : ::GetLastError();
  ReleaseKeptIo();
  if (!closed) {
    win_errors::Set(error, "Closing " + description_);
    return false;
  }
  return true;
}

void WinFileHandle::KeepUntilClosed(std::unique_ptr<win::OverlappedIo> io) {
  kept_.push_back(std::move(io));
}

void WinFileHandle::ReleaseKeptIo() {
  for (auto& io : kept_) {
    // Leaking the record is deliberate: the system may still write to it.
    if (win::sys::WaitForIo(io->overlapped.hEvent, win::kCancelGraceMs) != WAIT_OBJECT_0)
      (void)io.release();  // still running after the close: never freed
  }
  kept_.clear();
}

}  // namespace platform
