// The legacy driver face of the simulated bus: a present device of a legacy
// class opens as a file (several handles at once are fine) that carries out
// the driver's I/O control codes through a LegacyDriverModel.
#pragma once

#include "platform/legacy_driver.h"
#include "platform/sim/sim_bus.h"

namespace sim {

class SimLegacyDriver : public platform::LegacyDriver {
 public:
  explicit SimLegacyDriver(SimBus& bus) : bus_(bus) {}
  std::unique_ptr<platform::LegacyDriverFile> Open(const UnicodeString& path) override;

 private:
  SimBus& bus_;
};

}  // namespace sim
