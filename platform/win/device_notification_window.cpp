/*
 * Turns the system's device broadcasts into platform messages for the registered targets. Class
 * registrations live in registry_ and handle watches in handle_watches_, both tied to one
 * message-only window. WindowProc hands WM_DEVICECHANGE to OnDeviceChange, which passes handle
 * records to OnHandleChange and posts interface records by class. Poll pumps the window and
 * returns what was posted meanwhile. A watched file and its watch point at each other, so
 * whichever ends first has to clear the other's link.
 */
#include "platform/win/device_notification_window.h"

#include <cstddef>

#include "platform/last_error.h"
#include "platform/win/win_errors.h"
#include "platform/win/system_calls.h"
#include "platform/win/win_file_handle.h"

namespace platform {

namespace {

constexpr wchar_t kWindowClass[] = L"KVR7DeviceNotifications";

// The instance pointer arrives as the last argument of CreateWindowExW and is kept in the window's
// user data from WM_NCCREATE on. Until then it reads as null, and messages go to the default
// procedure.
LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam,
                            LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == WM_DEVICECHANGE) {
    auto* self = reinterpret_cast<DeviceNotificationWindow*>(
        ::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
      self->OnDeviceChange(wparam, reinterpret_cast<const void*>(lparam));
      // TRUE also answers a removal query: it lets the removal go ahead, where
      // BROADCAST_QUERY_DENY would refuse it.
      return TRUE;
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Registers the window class once per process; false with the system's
// error in `error`.
bool RegisterWindowClass(DWORD* error) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &WindowProc;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWindowClass;
  if (::RegisterClassExW(&window_class) != 0) return true;
  *error = ::GetLastError();
  // A class registered earlier in this process serves just as well, so a second instance can still
  // create its window.
  return *error == ERROR_CLASS_ALREADY_EXISTS;
}

// The interface name of a device-interface record: the characters up to the
// terminating zero, never past the record's stated size.
UnicodeString InterfaceName(const DEV_BROADCAST_DEVICEINTERFACE_W& record) {
  const std::size_t offset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  // The size counts bytes, the name UTF-16 units: 22 bytes after the offset make 11 units. A size
  // below the offset would wrap around here, which the kSmallestRecord check in OnDeviceChange
  // rules out beforehand.
  const std::size_t capacity = (record.dbcc_size - offset) / sizeof(wchar_t);
  std::size_t length = 0;
  while (length < capacity && record.dbcc_name[length] != L'\0') ++length;
  return win::FromWide(record.dbcc_name, length);
}

}  // namespace

DeviceNotificationWindow::DeviceNotificationWindow() {
  DWORD error = 0;
  if (!RegisterWindowClass(&error)) {
    create_error_ = error;
    return;
  }
  window_ = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, ::GetModuleHandleW(nullptr), this);
  if (window_ == nullptr) create_error_ = ::GetLastError();
}

// Files are told to forget their watch before it is unregistered, so that closing one later does
// not call into this destroyed object. The window goes last because the registrations name it as
// their recipient.
DeviceNotificationWindow::~DeviceNotificationWindow() {
  for (void* system_handle : registry_.SystemHandles())
    win::sys::UnregisterDeviceNotification(system_handle);
  for (auto& [system_handle, watch] : handle_watches_) {
    if (watch.file != nullptr) watch.file->ForgetWatch();
    win::sys::UnregisterDeviceNotification(system_handle);
  }
  if (window_ != nullptr) ::DestroyWindow(static_cast<HWND>(window_));
}

NotificationHandle DeviceNotificationWindow::Register(
    MessageTarget* target, const Guid& interface_class) {
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER,
                 "No window was given to receive device notifications.");
    return nullptr;
  }
  if (window_ == nullptr) {
    win_errors::Set(create_error_,
                    "Device notifications are not available: creating the "
                    "notification window");
    return nullptr;
  }
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = win::ToGUID(interface_class);
  HDEVNOTIFY system_handle = win::sys::RegisterDeviceNotificationW(
      window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (system_handle == nullptr) {
    // Read at once, since building the message text could change the last error.
    const DWORD error = ::GetLastError();
    win_errors::Set(error, "Registering for device notifications of the "
                           "interface class " + GuidToString(interface_class));
    return nullptr;
  }
  return registry_.Add(target, interface_class, system_handle);
}

// The registry entry goes first: the target is no longer registered even when the system then
// refuses and the result is false.
bool DeviceNotificationWindow::Unregister(NotificationHandle handle) {
  void* system_handle = nullptr;
  if (!registry_.Remove(handle, &system_handle)) {
    SetLastError(ERROR_INVALID_HANDLE, "The device notification handle is not registered.");
    return false;
  }
  if (!win::sys::UnregisterDeviceNotification(system_handle)) {
    const DWORD error = ::GetLastError();
    win_errors::Set(error, "Ending the device notifications");
    return false;
  }
  return true;
}

int DeviceNotificationWindow::Poll() {
  if (window_ == nullptr) return 0;
  // Restarted so that the count covers this pump alone; PostToClass raises it from inside the
  // loop, by way of the window procedure.
  posted_ = 0;
  MSG message;
  // Delivers the messages other threads sent to the UI thread's windows,
  // then the ones posted to this window.
  while (::PeekMessageW(&message, static_cast<HWND>(window_), 0, 0, PM_REMOVE))
    ::DispatchMessageW(&message);
  return posted_;
}

void DeviceNotificationWindow::WatchHandle(WinFileHandle& file, const UnicodeString& path) {
  if (window_ == nullptr) return;
  DEV_BROADCAST_HANDLE filter{};
  filter.dbch_size = sizeof(filter);
  filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
  filter.dbch_handle = file.get();
  HDEVNOTIFY system_handle = win::sys::RegisterDeviceNotificationW(
      window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (system_handle == nullptr) return;
  // Keyed by the system's handle because each handle record repeats it in dbch_hdevnotify, which
  // is how OnHandleChange finds the watch again.
  handle_watches_[system_handle] = HandleWatch{path, &file};
  file.SetWatch(this, system_handle);
}

// A token that is unknown or already ended does nothing, so a watch is not unregistered twice.
void DeviceNotificationWindow::UnwatchHandle(void* token) {
  if (handle_watches_.erase(token) == 0) return;
  win::sys::UnregisterDeviceNotification(token);
}

void DeviceNotificationWindow::OnHandleChange(uintptr_t event, const void* record) {
  const auto* handle_record = static_cast<const DEV_BROADCAST_HANDLE*>(record);
  auto it = handle_watches_.find(handle_record->dbch_hdevnotify);
  if (it == handle_watches_.end()) return;
  const UnicodeString path = it->second.path;
  // Keeps the state from before this event: null means an earlier removal query already made the
  // file let go.
  WinFileHandle* file = it->second.file;
  // Both links are cut before LetGo, so a close during it finds no watch to end and `it` stays
  // valid for the rest of the call.
  const auto let_go = [&] {
    if (file == nullptr) return;
    it->second.file = nullptr;
    file->ForgetWatch();
    file->LetGo();
  };
  const auto post_to_every_class = [&](uintptr_t what) {
    for (const Guid& interface_class : registry_.Classes()) PostToClass(interface_class, what, path);
  };
  switch (event) {
    case DBT_DEVICEQUERYREMOVE:
      // Kept registered: a refused removal is reported to it.
      let_go();
      post_to_every_class(DBT_DEVICEREMOVECOMPLETE);
      return;
    case DBT_DEVICEQUERYREMOVEFAILED:
      // An arrival is announced only if the query had made the file let go; otherwise the program
      // never lost the device. The watch ends below in both cases.
      if (file == nullptr) post_to_every_class(DBT_DEVICEARRIVAL);
      break;
    case DBT_DEVICEREMOVEPENDING:
    case DBT_DEVICEREMOVECOMPLETE:
      let_go();
      break;
    default:
      return;
  }
  handle_watches_.erase(it);
  win::sys::UnregisterDeviceNotification(handle_record->dbch_hdevnotify);
}

void DeviceNotificationWindow::OnDeviceChange(uintptr_t event,
                                              const void* record) {
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(record);
  // The members up to dbch_hdevnotify are enough here; those from dbch_eventguid on are not read,
  // so a shorter record is accepted.
  if (header != nullptr && header->dbch_devicetype == DBT_DEVTYP_HANDLE &&
      header->dbch_size >= offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid)) {
    OnHandleChange(event, record);
    return;
  }
  // Of a device interface only the arrivals and the completed removals
  // count: a pending removal or a query may still come to nothing.
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
  // Room for the class and at least the name's terminating zero.
  constexpr std::size_t kSmallestRecord =
      offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + sizeof(wchar_t);
  if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbch_size < kSmallestRecord)
    return;
  const auto& device_interface =
      *static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record);
  PostToClass(win::FromGUID(device_interface.dbcc_classguid), event,
              InterfaceName(device_interface));
}

void DeviceNotificationWindow::PostToClass(const Guid& interface_class,
                                           uintptr_t event,
                                           const UnicodeString& name) {
  posted_ += registry_.PostToClass(interface_class, event, name);
}

}  // namespace platform
