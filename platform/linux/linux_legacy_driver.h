// The legacy vendor kernel driver has no Linux counterpart: every open fails
// with a text that tells the user what to do instead.
#pragma once

#include "platform/legacy_driver.h"

namespace platform {

class LinuxLegacyDriver : public LegacyDriver {
 public:
  std::unique_ptr<LegacyDriverFile> Open(const UnicodeString& path) override;
};

}  // namespace platform
