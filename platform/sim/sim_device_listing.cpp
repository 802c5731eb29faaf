#include "platform/sim/sim_device_listing.h"

#include "platform/last_error.h"

namespace sim {

bool SimDeviceListing::ListInterfaces(const platform::Guid& interface_class,
                                      std::vector<UnicodeString>* paths) {
  if (paths == nullptr) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  for (const std::string& name : bus_.Names()) {
    const FirmwareModel* model = bus_.Find(name);
    if (!bus_.IsPlugged(name) || ClassGuid(model->config().interface_class) != interface_class) {
      continue;
    }
    paths->push_back(bus_.PathOf(name));
  }
  return true;
}

}  // namespace sim
