// Which device a command works on while several are connected: `--port`
// (the port as the system names it, or the interface path as `list` prints
// it) and `--serial` (the serial number the system keeps). Only what the
// system records is compared; the devices that do not match are never
// identified or opened, so another program may be updating them meanwhile.
#pragma once

#include <optional>
#include <string>

#include "app/core/updater_core.h"
#include "platform/device_listing.h"
#include "platform/types.h"

struct DeviceSelection {
  std::optional<std::string> port;
  std::optional<std::string> serial;

  bool Any() const { return !port && !serial; }
  // Whether the device at `path`, of which the system records `facts`, is
  // one of the selected. A port matches the system's port name exactly or
  // the path ignoring case; a serial matches exactly. A device whose serial
  // the system does not know never matches a serial.
  bool Matches(const UnicodeString& path, const platform::DeviceListing::DeviceFacts& facts) const;
  // The core's filter: every path when nothing is selected (the window's
  // behaviour), else the paths that match, asking the installed backend's
  // listing for their facts.
  UpdaterCore::DeviceFilter Filter() const;
};

// What the installed backend's listing records of the device at `path`.
platform::DeviceListing::DeviceFacts FactsOf(const UnicodeString& path);
