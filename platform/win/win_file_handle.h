// An open file handle of the system (CreateFileW), closed with CloseHandle
// when the object goes away. Shared where two objects use one handle: the
// generic driver's interface handle must be freed before its file is closed.
#pragma once

#include <string>

namespace platform {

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

 private:
  void* handle_;
  std::string description_;
};

}  // namespace platform
