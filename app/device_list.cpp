/*
 * Searches both interface classes and gives each device found a verdict. Each path goes through a
 * ladder of tests: product ID, product family, opening, firmware, board revision. The first test
 * that settles the matter ends the examination, with the fields read up to then filled in.
 */
#include "app/device_list.h"

#include "platform/strings.h"
#include "usb/interface_classes.h"
#include "usb/kvusb.h"

namespace {

// The values the device check decides by: the family's product IDs, the
// carried release 2.2.512 and the one board revision it has an image for.
constexpr int kAcceptedProductIds[] = {3, 5, 6, 7};
constexpr uint8_t kTargetMajor = 2;
constexpr uint8_t kTargetMinor = 2;
constexpr uint32_t kTargetBuild = 512;
constexpr int32_t kSuitableBoardRevision = 6;

bool IsAcceptedProduct(int product_id) {
  for (int accepted : kAcceptedProductIds) {
    if (product_id == accepted) return true;
  }
  return false;
}

ListedDevice Examine(const UnicodeString& path, int driver_kind) {
  ListedDevice listed;
  listed.path = path;
  listed.driver_kind = driver_kind;
  const AnsiString narrow_path = platform::Narrow(path);

  int product_id = 0;
  int release = 0;
  const int identified = KVUSB::DetermineProductID(narrow_path, product_id, release,
                                                   static_cast<unsigned int>(driver_kind));
  // Only the code is set here; the verdict stays at the default of ListedDevice.
  if (identified < 0) {
    listed.code = identified;
    return listed;
  }
  listed.product_id = product_id;
  if (!IsAcceptedProduct(product_id)) {
    listed.verdict = CheckResult::kForeignProduct;
    return listed;
  }

  // Released (driver closed) when it goes out of scope.
  KVUSB device;
  device.use_winusb = driver_kind;
  const int opened = device.DoOpenDevice(narrow_path);
  if (opened < 0) {
    listed.verdict = CheckResult::kOpenFailed;
    listed.code = opened;
    return listed;
  }
  listed.firmware.known = true;
  listed.firmware.major = device.fw_major;
  listed.firmware.minor = device.fw_minor;
  listed.firmware.build = device.fw_build;
  listed.firmware.date = device.fw_date;
  uint8_t board_revision = 0;
  // A failed report does not end the examination: board_revision keeps its default, and new enough
  // firmware still gives kNotRequired.
  if (device.GetFWVersionNumbers(nullptr, nullptr, nullptr, &board_revision) == 0) {
    listed.board_revision = board_revision;
  }
  // Firmware is asked before the board, so 2.2.512 gives kNotRequired on any revision; 2.1.400
  // gives kSuitable on revision 6 and kUnsuitable on revision 5.
  if (device.FW_IsAtLeast(kTargetMajor, kTargetMinor, kTargetBuild)) {
    listed.verdict = CheckResult::kNotRequired;
  } else if (listed.board_revision == kSuitableBoardRevision) {
    listed.verdict = CheckResult::kSuitable;
  } else {
    listed.verdict = CheckResult::kUnsuitable;
  }
  return listed;
}

}  // namespace

int ListDevices(std::vector<ListedDevice>* devices) {
  devices->clear();
  std::vector<UnicodeString> legacy;
  std::vector<UnicodeString> winusb;
  int searched = KVUSB::FindDevices(&legacy, &LegacyInterfaceClass);
  // The second search runs only if the first returned 0. Either failure returns its code before
  // any device is opened, with the caller's list already emptied.
  if (searched == 0) searched = KVUSB::FindDevices(&winusb, &WinUsbInterfaceClass);
  if (searched != 0) return searched;
  for (const UnicodeString& path : legacy) devices->push_back(Examine(path, kDriverKindLegacy));
  for (const UnicodeString& path : winusb) devices->push_back(Examine(path, kDriverKindWinUsb));
  return 0;
}
