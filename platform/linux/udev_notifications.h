// Device-interface arrival and removal broadcasts from a udev monitor.
//
// Only "add" and "remove" of a whole USB device count ("bind", "change" and
// the events of its interfaces do not). An arrival belongs to the class its
// KVR7_INTERFACE_CLASS property names; a removal to the class remembered for
// its path when the device was listed or arrived (the property of the removal
// event itself is used only for a device never seen before). Each counted
// event is posted, as WM_DEVICECHANGE with its broadcast record, to every
// window registered for that class.
//
// The monitor is read on the UI thread only: its descriptor is the Linux
// backend's event-loop hook, and Poll() runs from the backend's
// PumpNotifications() when the descriptor becomes readable (a socket
// notifier of the window program) and from the pump hook of
// ProcessMessages().
#pragma once

#include <libudev.h>

#include <cstdint>
#include <string>

#include "platform/device_notifications.h"
#include "platform/linux/known_interfaces.h"
#include "platform/linux/udev_ptr.h"
#include "platform/notification_registry.h"

namespace platform {

class UdevNotifications : public DeviceNotifications {
 public:
  // Creates and starts the monitor at once, so no event between start-up
  // and the first registration is lost. `context` may be null.
  UdevNotifications(udev* context, KnownInterfaces& known);
  ~UdevNotifications() override;

  NotificationHandle Register(MessageTarget* target,
                              const Guid& interface_class) override;
  bool Unregister(NotificationHandle handle) override;

  // Readable when events are waiting; -1 without a monitor.
  int Fd() const;
  // Reads every waiting event and posts what counts. Never blocks.
  // Returns the number of messages posted.
  int Poll();

 private:
  void HandleEvent(udev_device* device);
  void PostToClass(const Guid& interface_class, uintptr_t event,
                   const std::string& path);

  UdevMonitorPtr monitor_;
  KnownInterfaces& known_;
  NotificationRegistry registry_;
  int posted_ = 0;
};

}  // namespace platform
