/*
 * Opens simulated devices for the generic driver and lets one file at a time hold a device
 * session. Open looks the path up on the bus, then claims the device's name for the session it
 * reads at that moment. The new file shares ownership of the claim table and gives its claim back
 * on destruction.
 */
#include "platform/sim/sim_generic_usb.h"

#include "platform/last_error.h"
#include "platform/sim/sim_usb_device_file.h"
#include "platform/strings.h"

namespace sim {

bool GenericClaims::Claim(const std::string& name, uint64_t session) {
  std::lock_guard lock(mutex_);
  auto it = claimed_.find(name);
  if (it != claimed_.end() && it->second == session) return false;
  claimed_[name] = session;  // a claim of an earlier session is stale
  return true;
}

void GenericClaims::Release(const std::string& name, uint64_t session) {
  std::lock_guard lock(mutex_);
  auto it = claimed_.find(name);
  // The session has to match: a file from session 4 that is destroyed after the device was claimed
  // again in session 5 must not remove the newer claim.
  if (it != claimed_.end() && it->second == session) claimed_.erase(it);
}

std::unique_ptr<platform::UsbDeviceFile> SimGenericUsb::Open(const UnicodeString& path) {
  auto device = bus_.PluggedAt(path);
  if (!device) {
    platform::SetLastError(platform::ERROR_FILE_NOT_FOUND,
                           "No simulated device at " + platform::Narrow(path) + ".");
    return nullptr;
  }
  if (!claims_->Claim(device->name, device->presence->session.load())) {
    platform::SetLastError(platform::ERROR_BUSY,
                           "The simulated device at " + platform::Narrow(path) +
                               " is already open.");
    return nullptr;
  }
  return std::make_unique<SimUsbDeviceFile>(std::move(*device), bus_.events(), claims_);
}

}  // namespace sim
