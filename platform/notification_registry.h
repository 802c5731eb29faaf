// The registrations of a backend's device notifications and the posting of
// a broadcast to them: what every backend's DeviceNotifications shares. A
// backend checks its own preconditions, registers with the system where it
// has to (the registry keeps the system's handle for it), and hands each
// arrival or removal it sees to PostToClass.
//
// Thread-safe: registrations may change while another thread posts; a
// message is posted to the targets registered when it is posted, outside the
// registry's lock (posting may run a nested message loop on the UI thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/device_notifications.h"
#include "platform/types.h"

namespace platform {

class NotificationRegistry {
 public:
  // Registers `target` for `interface_class`; `system_handle` is the
  // backend's own (null when it has none). Never null.
  NotificationHandle Add(MessageTarget* target, const Guid& interface_class,
                         void* system_handle = nullptr);
  // Ends the registration `handle`: false when it is not one (nothing is
  // set; the backend says why). `system_handle`, when given, receives the
  // registration's.
  bool Remove(NotificationHandle handle, void** system_handle = nullptr);
  // Posts WM_DEVICECHANGE with `event` (DBT_DEVICEARRIVAL or
  // DBT_DEVICEREMOVECOMPLETE) and a device-interface record of `name` to
  // every target registered for `interface_class`, in the order they
  // registered. Returns how many were posted.
  int PostToClass(const Guid& interface_class, uintptr_t event, const UnicodeString& name);
  // The classes registered now, each once, in the order first registered.
  std::vector<Guid> Classes() const;
  // The system handles of the registrations left, for a backend that ends
  // them when it goes.
  std::vector<void*> SystemHandles() const;
  size_t Count() const;

 private:
  struct Registration {
    MessageTarget* target;
    Guid interface_class;
    void* system_handle;
  };
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Registration>> registrations_;
};

}  // namespace platform
