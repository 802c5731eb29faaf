/*
 * Builds the list in two stages: one search fills a vector of paths per driver kind, then each
 * path the filter lets through is examined and appended. The examination returns at the first step
 * that settles the verdict and leaves the later fields at their defaults. Port and serial come
 * from a separate lookup by path, so they can be filled in even for a device that could not be
 * identified or opened.
 */
#include "app/cli/device_list.h"

#include "app/core/carried_release.h"
#include "app/cli/device_selection.h"
#include "platform/strings.h"
#include "usb/interface_classes.h"
#include "usb/kvusb.h"

namespace {

ListedDevice Examine(const UnicodeString& path, int driver_kind) {
  ListedDevice listed;
  listed.path = path;
  listed.driver_kind = driver_kind;
  const AnsiString narrow_path = platform::Narrow(path);

  int product_id = 0;
  int release = 0;
  const int identified = KVUSB::DetermineProductID(narrow_path, product_id, release,
                                                   static_cast<unsigned int>(driver_kind));
  // The verdict stays at its default, kTypeUnknown, and product_id at -1; the code alone tells
  // why.
  if (identified < 0) {
    listed.code = identified;
    return listed;
  }
  listed.product_id = product_id;
  if (!carried::IsAcceptedProduct(product_id)) {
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
  // A failed read does not end the examination: board_revision stays -1 and the firmware version
  // already taken is kept.
  if (device.GetFWVersionNumbers(nullptr, nullptr, nullptr, &board_revision) == 0) {
    listed.board_revision = board_revision;
  }
  // Firmware is compared first, so a device at or above the carried release is kNotRequired
  // whatever its board; the board revision decides only for older firmware.
  if (device.FW_IsAtLeast(carried::kMajor, carried::kMinor, carried::kBuild)) {
    listed.verdict = CheckResult::kNotRequired;
  } else if (listed.board_revision == carried::kSwapBoardRevision) {
    listed.verdict = CheckResult::kSuitable;
  } else {
    listed.verdict = CheckResult::kUnsuitable;
  }
  return listed;
}

}  // namespace

int ListDevices(std::vector<ListedDevice>* devices, const UpdaterCore::DeviceFilter& filter) {
  devices->clear();
  std::vector<UnicodeString> legacy;
  std::vector<UnicodeString> winusb;
  const int searched = KVUSB::FindLegacyAndWinUsb(&legacy, &winusb);
  if (searched != 0) return searched;
  const auto examine = [&](const UnicodeString& path, int driver_kind) {
    if (filter && !filter(path)) return;
    ListedDevice listed = Examine(path, driver_kind);
    const platform::DeviceListing::DeviceFacts facts = FactsOf(path);
    listed.port = facts.port;
    listed.serial = facts.serial;
    devices->push_back(std::move(listed));
  };
  for (const UnicodeString& path : legacy) examine(path, kDriverKindLegacy);
  for (const UnicodeString& path : winusb) examine(path, kDriverKindWinUsb);
  return 0;
}
