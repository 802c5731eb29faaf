// The legacy vendor kernel driver: the interface path opened as a file
// (CreateFileW), shared with other openers.
#pragma once

#include "platform/legacy_driver.h"

namespace platform {

class DeviceNotificationWindow;

class WinLegacyDriver : public LegacyDriver {
 public:
  // Each open file is watched by `watcher` (may be null) for the system's
  // requests to let go of the device.
  explicit WinLegacyDriver(DeviceNotificationWindow* watcher = nullptr) : watcher_(watcher) {}

  std::unique_ptr<LegacyDriverFile> Open(const UnicodeString& path) override;

 private:
  DeviceNotificationWindow* watcher_;
};

}  // namespace platform
