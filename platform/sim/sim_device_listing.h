// Listing of the simulated bus's present interfaces of one class, in the
// order the devices were added to the bus.
#pragma once

#include "platform/device_listing.h"
#include "platform/sim/sim_bus.h"

namespace sim {

class SimDeviceListing : public platform::DeviceListing {
 public:
  explicit SimDeviceListing(SimBus& bus) : bus_(bus) {}
  bool ListInterfaces(const platform::Guid& interface_class,
                      std::vector<UnicodeString>* paths) override;
  DeviceFacts Describe(const UnicodeString& path) override;
  // The family's devices on the bus that no class lists.
  std::vector<UnreachableDevice> ListUnreachable(const std::vector<platform::Guid>& searched) override;

 private:
  SimBus& bus_;
};

}  // namespace sim
