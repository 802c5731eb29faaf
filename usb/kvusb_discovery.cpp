// KVUSB: discovery of device interfaces and product identification.
#include "platform/backend.h"
#include "platform/strings.h"
#include "usb/interface_classes.h"
#include "usb/kvusb.h"

int KVUSB::FindDevices(std::vector<UnicodeString>* list, const platform::Guid* interfaceClass) {
  std::vector<UnicodeString> found;
  if (!platform::Current().Listing().ListInterfaces(*interfaceClass, &found)) {
    return kvresult::kNotOpen;
  }
  // The path is the device's one identity: lower-cased with the conversion
  // the notification handler applies, so both always agree.
  for (const UnicodeString& path : found) list->push_back(platform::LowerPath(path));
  return kvresult::kOk;
}

int KVUSB::FindLegacyAndWinUsb(std::vector<UnicodeString>* legacy,
                               std::vector<UnicodeString>* winusb) {
  // Nothing is dispatched between the two listings: one pass serves both.
  const platform::ListingPass pass(platform::Current().Listing());
  const int searched = FindDevices(legacy, &LegacyInterfaceClass);
  if (searched != kvresult::kOk) return searched;
  return FindDevices(winusb, &WinUsbInterfaceClass);
}

int KVUSB::FindDevices(std::vector<UnicodeString>* list, std::vector<int>& driverKinds) {
  driverKinds.clear();
  // One reading of the devices for every class.
  const platform::ListingPass pass(platform::Current().Listing());
  // Lines the list held before the call count as legacy.
  int result = FindDevices(list, &LegacyInterfaceClass);
  driverKinds.resize(list->size(), kDriverKindLegacy);

  struct LaterClass {
    int slot;
    const platform::Guid* interface_class;
    int driver_kind;
  };
  static constexpr LaterClass kLaterClasses[] = {
      {1, &WinUsbInterfaceClass, kDriverKindWinUsb},
      {2, &AltLegacyInterfaceClass, kDriverKindLegacy},
  };
  for (const LaterClass& later : kLaterClasses) {
    if (result != kvresult::kOk || NotificationHandle[later.slot] == nullptr) continue;
    result = FindDevices(list, later.interface_class);
    driverKinds.resize(list->size(), later.driver_kind);
  }
  return result;
}

// Both forms: a short-lived object of the driver kind reads the descriptor.
// `release` (may be null) is written only on success; the two-argument form
// passes none and the legacy driver kind.
int KVUSB::DetermineProductID(const AnsiString& path, int& productId, int* release,
                              int32_t driver_kind) {
  KVUSB device;
  device.use_winusb = driver_kind;
  const int opened = device.DoOpenDriver(platform::Widen(path));
  if (opened < 0) {
    productId = -1;
    return opened;
  }
  productId = 0;
  int32_t read_id = 0;
  int32_t read_release = 0;
  const int result =
      device.ReadProductID(&read_id, release != nullptr ? &read_release : nullptr);
  if (result == kvresult::kOk) {
    productId = read_id;
    if (release != nullptr) *release = read_release;
  }
  return result;
}

int KVUSB::DetermineProductID(const AnsiString& path, int& productId) {
  return DetermineProductID(path, productId, nullptr, kDriverKindLegacy);
}

int KVUSB::DetermineProductID(const AnsiString& path, int& productId, int& release,
                              unsigned int driverKind) {
  return DetermineProductID(path, productId, &release, static_cast<int32_t>(driverKind));
}
