/*
 * Turns an interface path into an open legacy driver file, handing over the plugged device and the
 * bus; no claim is taken, so an earlier open file does not block another.
 */
#include "platform/sim/sim_legacy_driver.h"

#include "platform/last_error.h"
#include "platform/sim/sim_legacy_driver_file.h"
#include "platform/strings.h"

namespace sim {

std::unique_ptr<platform::LegacyDriverFile> SimLegacyDriver::Open(const UnicodeString& path) {
  auto device = bus_.PluggedAt(path);
  if (!device) {
    platform::SetLastError(platform::ERROR_FILE_NOT_FOUND,
                           "No simulated device at " + platform::Narrow(path) + ".");
    return nullptr;
  }
  return std::make_unique<SimLegacyDriverFile>(std::move(*device), bus_);
}

}  // namespace sim
