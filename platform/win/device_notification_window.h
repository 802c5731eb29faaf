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

#include "platform/device_notifications.h"
#include "platform/notification_registry.h"

namespace platform {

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

  void* window_ = nullptr;
  uint32_t create_error_ = 0;
  NotificationRegistry registry_;  // the system handles are HDEVNOTIFY
  int posted_ = 0;
};

}  // namespace platform
