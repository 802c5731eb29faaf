// The legacy vendor kernel driver: the interface path opened as a file
// (CreateFileW), shared with other openers.
#pragma once

#include "platform/legacy_driver.h"

namespace platform {

class WinLegacyDriver : public LegacyDriver {
 public:
  std::unique_ptr<LegacyDriverFile> Open(const UnicodeString& path) override;
};

}  // namespace platform
