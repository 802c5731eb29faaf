// One open handle of the simulated legacy driver. It dies with the device's
// session: once the device has left the bus every command fails, also after
// the device has come back.
#pragma once

#include <memory>

#include "platform/legacy_driver.h"
#include "platform/sim/sim_bus.h"
#include "sim/legacy_driver_model.h"

namespace sim {

class SimLegacyDriverFile : public platform::LegacyDriverFile {
 public:
  // Opens `device` in its current session; the bus serves power cycles.
  SimLegacyDriverFile(SimBus::Attached device, SimBus& bus);
  bool DeviceIoControl(uint32_t code, const void* in, uint32_t in_length, void* out,
                       uint32_t out_length, uint32_t* returned) override;
  bool Close() override;

 private:
  std::shared_ptr<DeviceModel> model_;
  std::shared_ptr<const DevicePresence> presence_;
  uint64_t session_;
  bool bound_to_legacy_;
  bool closed_ = false;
  LegacyDriverModel driver_;
};

}  // namespace sim
