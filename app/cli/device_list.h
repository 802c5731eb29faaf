// Every device of the family that is plugged in, each looked at briefly and
// read-only: the `list` command. Unlike the device check it accepts several
// devices. Each path is identified as the check identifies it (the device
// descriptor); a device of the family is then opened with the USB layer,
// its firmware identity and board revision read, and it is released again.
// A foreign device gets no vendor request. Runs without the updater core:
// nothing is registered and no device object is kept.
#pragma once

#include <string>
#include <vector>

#include "app/core/updater_core.h"
#include "app/core/updater_outcome.h"
#include "platform/types.h"

struct ListedDevice {
  UnicodeString path;
  // As the system records them (never asked of the device); empty: unknown.
  std::string port;
  std::string serial;
  int driver_kind = 0;   // 1 generic USB (WinUSB), 0 legacy driver
  int product_id = -1;   // -1 when it could not be read
  FirmwareVersion firmware;
  int32_t board_revision = -1;  // the identity reply's byte 6; -1 unread
  // What the check would conclude for this device alone: kTypeUnknown,
  // kForeignProduct, kOpenFailed, kNotRequired, kSuitable or kUnsuitable.
  CheckResult verdict = CheckResult::kTypeUnknown;
  int code = 0;  // the failing call's code for kTypeUnknown and kOpenFailed
};

// Lists the legacy driver's interface class, then the generic driver's
// (the classes and the order of the device check). 0, or the search's
// negative code (nothing listed). With a filter only the paths it accepts
// are examined; the others are not touched.
int ListDevices(std::vector<ListedDevice>* devices,
                const UpdaterCore::DeviceFilter& filter = {});
