// Registration of a window for device-interface arrival and removal
// broadcasts of one interface class. The backend posts each broadcast to the
// registered target through the MessageQueue as a WM_DEVICECHANGE message:
// WParam DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE, LParam a DevBroadcast
// of type DBT_DEVTYP_DEVICEINTERFACE with the class GUID and the interface
// path (the same string the listing reports).
#pragma once

#include "platform/types.h"

namespace platform {

// Opaque registration handle; null means none.
using NotificationHandle = void*;

class DeviceNotifications {
 public:
  virtual ~DeviceNotifications() = default;
  // Returns a handle, or null with the last error set.
  virtual NotificationHandle Register(MessageTarget* target,
                                      const Guid& interface_class) = 0;
  // Ends a registration. False (last error set) for an unknown handle.
  virtual bool Unregister(NotificationHandle handle) = 0;
};

}  // namespace platform
