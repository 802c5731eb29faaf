// KVUSB: the device registry, notification registration and the
// device-change handler. Class-level state lives here, defined in the order
// that lets the lifetime guard clear its flag before the map goes away.
#include "platform/backend.h"
#include "platform/strings.h"
#include "usb/interface_classes.h"
#include "usb/kvusb.h"

platform::NotificationHandle KVUSB::NotificationHandle[KVUSB::kNotificationClassCount] = {};
bool KVUSB::ManageDeviceMap = false;
bool KVUSB::StaticDLLVarsStillPresent = false;
std::map<UnicodeString, KVUSB*> KVUSB::device_map;
DeviceArrivedCallback KVUSB::device_arrived_callback;
DeviceRemovedCallback KVUSB::device_removed_callback;
DeviceObjectCallback KVUSB::device_arrived_object_callback;
DeviceObjectCallback KVUSB::device_removed_object_callback;

namespace {

// Constructed right after the map and the callbacks (same translation unit,
// so in definition order) and therefore destroyed before them: a device
// object destroyed during program end then no longer touches the map.
class StaticDLLVarsStillPresentT {
 public:
  StaticDLLVarsStillPresentT() { KVUSB::StaticDLLVarsStillPresent = true; }
  ~StaticDLLVarsStillPresentT() { KVUSB::StaticDLLVarsStillPresent = false; }
};
StaticDLLVarsStillPresentT static_dll_vars_guard;

// Registration order of the served classes; also their NotificationHandle slots.
const platform::Guid* const kRegisteredClasses[KVUSB::kNotificationClassCount] = {
    &LegacyInterfaceClass, &WinUsbInterfaceClass, &AltLegacyInterfaceClass};
// Class selectors of this value or more leave the alternative legacy class out.
constexpr int kSelectorWithoutAltLegacy = 3;
constexpr int kDefaultClassSelector = 2;

bool RegistryUsable() { return KVUSB::ManageDeviceMap && KVUSB::StaticDLLVarsStillPresent; }

}  // namespace

// ---- registry ----------------------------------------------------------------

void KVUSB::EnterDeviceMap() {
  if (!RegistryUsable()) return;
  device_map[device_path] = this;  // takes over an entry another object held
}

void KVUSB::RemoveFromDeviceMap() {
  if (!RegistryUsable()) return;
  device_map.erase(device_path);  // whichever object the entry points to
}

void KVUSB::RemoveOwnEntry() {
  if (!RegistryUsable()) return;
  auto entry = device_map.find(device_path);
  if (entry != device_map.end() && entry->second == this) device_map.erase(entry);
}

void KVUSB::SetManageDeviceMap(bool manage) {
  ManageDeviceMap = manage;
  // Clearing releases the keys only; the registry owns no device object.
  if (!manage && StaticDLLVarsStillPresent) device_map.clear();
}

bool KVUSB::GetManageDeviceMap() { return ManageDeviceMap; }

void KVUSB::prepare_for_reconnection() {
  reconnection_pending = true;
  removal_seen = false;
  arrival_seen = false;
}

// ---- callbacks -----------------------------------------------------------------

void KVUSB::SetDeviceChangeCallbacks(DeviceArrivedCallback arrived, DeviceRemovedCallback removed) {
  device_arrived_callback = std::move(arrived);
  device_removed_callback = std::move(removed);
}

void KVUSB::SetDeviceChangeCallbacks(DeviceObjectCallback arrivedObject,
                                     DeviceObjectCallback removedObject) {
  device_arrived_object_callback = std::move(arrivedObject);
  device_removed_object_callback = std::move(removedObject);
}

void KVUSB::SetDeviceChangeCallbacks(DeviceArrivedCallback arrived,
                                     DeviceObjectCallback removedObject) {
  device_arrived_callback = std::move(arrived);
  device_removed_object_callback = std::move(removedObject);
}

void KVUSB::ClearDeviceChangeCallbacks() {
  device_arrived_callback = {};
  device_removed_callback = {};
  device_arrived_object_callback = {};
  device_removed_object_callback = {};
}

// ---- notification registration -------------------------------------------------

platform::NotificationHandle KVUSB::RegisterDeviceNotificationW(
    platform::MessageTarget* form, const platform::Guid* interfaceClass) {
  return platform::Current().Notifications().Register(form, *interfaceClass);
}

int KVUSB::RegisterDeviceNotificationW(platform::MessageTarget* form, int classSelector) {
  const int count =
      classSelector < kSelectorWithoutAltLegacy ? kNotificationClassCount : kNotificationClassCount - 1;
  // The first failure ends the registration; earlier handles stay registered.
  for (int slot = 0; slot < count; ++slot) {
    NotificationHandle[slot] = RegisterDeviceNotificationW(form, kRegisteredClasses[slot]);
    if (NotificationHandle[slot] == nullptr) return kvresult::kDriverFailed;
  }
  return kvresult::kOk;
}

int KVUSB::RegisterDeviceNotificationW(platform::MessageTarget* form) {
  return RegisterDeviceNotificationW(form, kDefaultClassSelector);
}

void KVUSB::UnregisterDeviceNotification() {
  for (platform::NotificationHandle& handle : NotificationHandle) {
    if (handle == nullptr) continue;
    platform::Current().Notifications().Unregister(handle);
    handle = nullptr;  // also when the platform refused
  }
}

// ---- device-change handling ------------------------------------------------------

namespace {

// The interface name up to its terminating zero, lower-cased like discovery.
UnicodeString NotificationPath(const platform::DevBroadcast& broadcast) {
  const UnicodeString& name = broadcast.name;
  return platform::LowerPath(name.substr(0, name.find(u'\0')));
}

KVUSB* RegisteredObject(const UnicodeString& path) {
  if (!RegistryUsable()) return nullptr;
  auto entry = KVUSB::device_map.find(path);
  return entry == KVUSB::device_map.end() ? nullptr : entry->second;
}

// Callbacks are called through a copy, so a callback that replaces the
// callbacks while it runs does not destroy itself.
template <typename Callback, typename... Args>
void CallIfSet(const Callback& callback, Args&&... args) {
  if (!callback.IsSet()) return;
  Callback copy = callback;
  copy(std::forward<Args>(args)...);
}

void HandleArrival(const UnicodeString& path, int is_winusb) {
  bool suppress = false;
  if (KVUSB* device = RegisteredObject(path)) {
    device->arrival_seen = true;
    suppress = device->reconnection_pending;
    device->reconnection_pending = false;
    // The callback may destroy the object; it is not touched afterwards.
    if (!suppress) CallIfSet(KVUSB::device_arrived_object_callback, device);
  }
  if (!suppress) CallIfSet(KVUSB::device_arrived_callback, path, is_winusb);
}

void HandleRemoval(const UnicodeString& path) {
  bool suppress = false;
  if (KVUSB* device = RegisteredObject(path)) {
    device->removal_seen = true;
    suppress = device->reconnection_pending;  // the pending mark stays
    if (!suppress) CallIfSet(KVUSB::device_removed_object_callback, device);
  }
  if (!suppress) CallIfSet(KVUSB::device_removed_callback, path);
}

}  // namespace

void KVUSB::OnDeviceChange(platform::TMessage& message) {
  const platform::DevBroadcast* broadcast = message.LParam;
  if (broadcast == nullptr || broadcast->devicetype != platform::DBT_DEVTYP_DEVICEINTERFACE) return;

  const UnicodeString path = NotificationPath(*broadcast);
  const int is_winusb = broadcast->classguid == WinUsbInterfaceClass ? 1 : 0;
  if (message.WParam == platform::DBT_DEVICEARRIVAL) {
    HandleArrival(path, is_winusb);
  } else if (message.WParam == platform::DBT_DEVICEREMOVECOMPLETE) {
    HandleRemoval(path);
  }
  message.Result = 1;
}
