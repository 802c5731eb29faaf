// An open file handle of the system (CreateFileW), closed with CloseHandle
// when the object goes away. Shared where two objects use one handle: the
// generic driver's interface handle must be freed before its file is closed.
//
// It also keeps the I/O that was cancelled but did not end in time
// (platform/win/bounded_io.h): its record and buffer stay valid until the
// handle is closed, which ends every I/O on it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::win {
struct OverlappedIo;
}

namespace platform {

class DeviceNotificationWindow;

class WinFileHandle {
 public:
  // Takes ownership of `handle` (a valid HANDLE). `description` names the
  // file in error texts ("the USB device \\?\usb#...").
  WinFileHandle(void* handle, std::string description);
  ~WinFileHandle();
  WinFileHandle(const WinFileHandle&) = delete;
  WinFileHandle& operator=(const WinFileHandle&) = delete;

  void* get() const { return handle_; }
  const std::string& description() const { return description_; }
  // Closes the handle now; false (last error set) when the close failed.
  // Later calls succeed without closing again.
  bool Close();

  // The notification window watches the device behind this handle (a
  // handle notification, `token`); the close ends the watch first.
  void SetWatch(DeviceNotificationWindow* window, void* token);
  // The window ended the watch itself.
  void ForgetWatch() { watch_window_ = nullptr; watch_token_ = nullptr; }
  // Run before the handle is closed when the system asks the program to
  // let go of the device (the generic driver frees its interface handle).
  void SetReleaseHook(std::function<void()> hook) { release_hook_ = std::move(hook); }
  // The system asks to remove the device (Device Manager disabling it, a
  // driver update) or has removed it: the release hook, then the close.
  // Calls on the handle fail from then on.
  void LetGo();

  // Keeps `io`, an I/O on this handle that has not ended, until the handle
  // is closed.
  void KeepUntilClosed(std::unique_ptr<win::OverlappedIo> io);
  std::size_t KeptIoCount() const { return kept_.size(); }

 private:
  // After the close: frees what has ended by now; what still has not is
  // left allocated (the system may yet write it).
  void ReleaseKeptIo();

  void* handle_;
  std::string description_;
  DeviceNotificationWindow* watch_window_ = nullptr;
  void* watch_token_ = nullptr;
  std::function<void()> release_hook_;
  std::vector<std::unique_ptr<win::OverlappedIo>> kept_;
};

}  // namespace platform
