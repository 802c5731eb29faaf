// Device-interface arrival and removal broadcasts through a message-only
// window.
//
// The window is created on the constructing thread (the UI thread) and
// registered for each class with RegisterDeviceNotificationW. The system
// sends it WM_DEVICECHANGE with a DEV_BROADCAST_DEVICEINTERFACE_W record;
// only arrivals (DBT_DEVICEARRIVAL) and completed removals
// (DBT_DEVICEREMOVECOMPLETE) of device interfaces count. Each is posted, as
// WM_DEVICECHANGE with the platform's broadcast record (class and interface
// name as the system gives them), to every target registered for its class.
//
// The system's messages reach the window only where the UI thread pumps its
// Windows message queue: the program's message loop, and Poll() (the pump
// hook of ProcessMessages()).
#pragma once

#include <cstdint>
#include <map>

#include "platform/device_notifications.h"
#include "platform/notification_registry.h"

namespace platform {

class WinFileHandle;

class DeviceNotificationWindow : public DeviceNotifications {
 public:
  // Creates the window. When that fails, every registration fails with the
  // reason.
  DeviceNotificationWindow();
  ~DeviceNotificationWindow() override;
  DeviceNotificationWindow(const DeviceNotificationWindow&) = delete;
  DeviceNotificationWindow& operator=(const DeviceNotificationWindow&) = delete;

  NotificationHandle Register(MessageTarget* target,
                              const Guid& interface_class) override;
  bool Unregister(NotificationHandle handle) override;

  // Watches the device behind `file`, an open handle of the interface
  // `path` (a handle notification). When Windows asks to remove the device
  // (Device Manager disabling it, a driver update: DBT_DEVICEQUERYREMOVE)
  // the file lets go of it at once and a removal of `path` is posted to
  // every registered class, so the program releases the device; when
  // another program refused the removal (DBT_DEVICEQUERYREMOVEFAILED) an
  // arrival of `path` is posted, so the device is checked again; when the
  // device is being or has been removed the file lets go (the interface's
  // own removal tells the program). Without a window, or when the system
  // refuses, the file simply goes unwatched.
  void WatchHandle(WinFileHandle& file, const UnicodeString& path);
  // Ends the watch `token` (the file's close calls it).
  void UnwatchHandle(void* token);

  // The window (an HWND); null when it could not be created.
  void* Window() const { return window_; }
  // UI thread: dispatches the Windows messages waiting for the window (sent
  // and posted), which posts what counts. Never blocks. Returns the number
  // of platform messages posted.
  int Poll();

  // The window procedure's work for WM_DEVICECHANGE: `record` is the
  // message's LPARAM (a DEV_BROADCAST_HDR, or null).
  void OnDeviceChange(uintptr_t event, const void* record);

 private:
  void PostToClass(const Guid& interface_class, uintptr_t event,
                   const UnicodeString& name);
  void OnHandleChange(uintptr_t event, const void* record);

  struct HandleWatch {
    UnicodeString path;
    WinFileHandle* file = nullptr;  // null once it let go
  };

  void* window_ = nullptr;
  uint32_t create_error_ = 0;
  NotificationRegistry registry_;  // the system handles are HDEVNOTIFY
  int posted_ = 0;
  std::map<void*, HandleWatch> handle_watches_;  // by the system's handle
};

}  // namespace platform
