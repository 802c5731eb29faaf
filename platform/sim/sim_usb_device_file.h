// A simulated device opened for the generic driver. Holds the device's
// exclusive claim until destroyed; Initialize() hands out the one interface.
#pragma once

#include <memory>
#include <string>

#include "platform/generic_usb.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_generic_usb.h"

namespace sim {

class SimUsbDeviceFile : public platform::UsbDeviceFile {
 public:
  // `device` has been claimed for its current session.
  SimUsbDeviceFile(SimBus::Attached device, std::shared_ptr<BusEventHub> events,
                   std::shared_ptr<GenericClaims> claims);
  ~SimUsbDeviceFile() override;
  std::unique_ptr<platform::WinUsbInterface> Initialize() override;

 private:
  std::shared_ptr<DeviceModel> model_;
  std::shared_ptr<const DevicePresence> presence_;
  std::shared_ptr<BusEventHub> events_;
  std::shared_ptr<GenericClaims> claims_;
  std::string name_;
  uint64_t session_;
  bool bound_to_generic_;
  bool initialized_ = false;
};

}  // namespace sim
