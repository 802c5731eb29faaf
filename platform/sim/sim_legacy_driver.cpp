#include "platform/sim/sim_legacy_driver.h"

#include "platform/last_error.h"
#include "platform/sim/sim_legacy_driver_file.h"
#include "platform/strings.h"

namespace sim {

std::unique_ptr<platform::LegacyDriverFile> SimLegacyDriver::Open(const UnicodeString& path) {
  const auto name = bus_.NameOfPath(path);
  if (!name || !bus_.IsPlugged(*name)) {
    platform::SetLastError(platform::ERROR_FILE_NOT_FOUND,
                           "No simulated device at " + platform::Narrow(path) + ".");
    return nullptr;
  }
  const bool legacy = IsLegacyClass(bus_.Find(*name)->config().interface_class);
  return std::make_unique<SimLegacyDriverFile>(bus_.Share(*name), bus_.Presence(*name), legacy,
                                               bus_);
}

}  // namespace sim
