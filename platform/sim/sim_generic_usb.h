// The generic USB driver face of the simulated bus: a present device opens
// for overlapped I/O once at a time (a second open while the first is held
// fails as busy, as the generic driver's exclusive open does).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/generic_usb.h"
#include "platform/sim/sim_bus.h"

namespace sim {

// Which device sessions have an open generic-driver file.
class GenericClaims {
 public:
  // False when the device's current session is already claimed.
  bool Claim(const std::string& name, uint64_t session);
  void Release(const std::string& name, uint64_t session);

 private:
  std::mutex mutex_;
  std::map<std::string, uint64_t> claimed_;  // name -> session
};

class SimGenericUsb : public platform::GenericUsb {
 public:
  explicit SimGenericUsb(SimBus& bus) : bus_(bus) {}
  std::unique_ptr<platform::UsbDeviceFile> Open(const UnicodeString& path) override;

 private:
  SimBus& bus_;
  std::shared_ptr<GenericClaims> claims_ = std::make_shared<GenericClaims>();
};

}  // namespace sim
