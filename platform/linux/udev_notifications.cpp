#include "platform/linux/udev_notifications.h"

#include <string>

#include "platform/last_error.h"
#include "platform/linux/udev_usb_device.h"
#include "platform/strings.h"

namespace platform {

namespace {

// Events of the udev daemon (after its rules ran and set the properties),
// not the kernel's raw uevents.
constexpr const char* kUdevEventSource = "udev";
constexpr const char* kActionAdd = "add";
constexpr const char* kActionRemove = "remove";

}  // namespace

UdevNotifications::UdevNotifications(udev* context, KnownInterfaces& known)
    : known_(known) {
  if (context == nullptr) return;
  UdevMonitorPtr monitor(
      udev_monitor_new_from_netlink(context, kUdevEventSource));
  if (!monitor) return;
  if (udev_monitor_filter_add_match_subsystem_devtype(
          monitor.get(), kUsbSubsystem, kUsbDeviceType) < 0 ||
      udev_monitor_enable_receiving(monitor.get()) < 0)
    return;
  monitor_ = std::move(monitor);
}

UdevNotifications::~UdevNotifications() = default;

NotificationHandle UdevNotifications::Register(MessageTarget* target,
                                               const Guid& interface_class) {
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER,
                 "No window was given to receive device notifications.");
    return nullptr;
  }
  if (!monitor_) {
    SetLastError(ERROR_GEN_FAILURE,
                 "Device notifications are not available: the udev monitor "
                 "could not be created (is udev running?).");
    return nullptr;
  }
  // A registration receives the changes that happen after it, not those
  // still waiting in the monitor's socket: hand those to the registrations
  // that existed when they happened first.
  Poll();
  return registry_.Add(target, interface_class);
}

bool UdevNotifications::Unregister(NotificationHandle handle) {
  if (registry_.Remove(handle)) return true;
  SetLastError(ERROR_INVALID_HANDLE, "The device notification handle is not registered.");
  return false;
}

int UdevNotifications::Fd() const {
  return monitor_ ? udev_monitor_get_fd(monitor_.get()) : -1;
}

int UdevNotifications::Poll() {
  if (!monitor_) return 0;
  posted_ = 0;
  // The monitor's socket is non-blocking: receive returns null once drained.
  while (UdevDevicePtr device{udev_monitor_receive_device(monitor_.get())})
    HandleEvent(device.get());
  return posted_;
}

void UdevNotifications::HandleEvent(udev_device* device) {
  if (!udev_usb::IsUsbDevice(device)) return;
  const std::string action = UdevText(udev_device_get_action(device));
  const std::string path = udev_usb::InterfacePath(device);
  if (action == kActionAdd) {
    std::optional<Guid> bound = udev_usb::InterfaceClass(device);
    if (!bound) return;
    known_.Remember(path, *bound);
    PostToClass(*bound, DBT_DEVICEARRIVAL, path);
  } else if (action == kActionRemove) {
    std::optional<Guid> bound = known_.Forget(path);
    if (!bound) bound = udev_usb::InterfaceClass(device);
    if (!bound) return;
    PostToClass(*bound, DBT_DEVICEREMOVECOMPLETE, path);
  }
}

void UdevNotifications::PostToClass(const Guid& interface_class,
                                    uintptr_t event, const std::string& path) {
  posted_ += registry_.PostToClass(interface_class, event, Widen(path));
}

}  // namespace platform
