/*
 * Answers listing queries from the bus's present state, including family devices that are plugged
 * in but bound to no class.
 */
#include "platform/sim/sim_device_listing.h"

#include "platform/last_error.h"

namespace sim {

bool SimDeviceListing::ListInterfaces(const platform::Guid& interface_class,
                                      std::vector<UnicodeString>* paths) {
  // The list is checked before the bus is asked; the bus appends to it and keeps what it already
  // holds.
  if (paths == nullptr) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  bus_.ListPaths(interface_class, paths);
  return true;
}

platform::DeviceListing::DeviceFacts SimDeviceListing::Describe(const UnicodeString& path) {
  DeviceFacts facts;
  const std::optional<DeviceModel::Profile> profile = bus_.ProfileAt(path);
  // With nothing plugged at the path, the facts keep their defaults and no error is set.
  if (!profile) return facts;
  facts.port = profile->port;
  facts.serial = profile->serial;
  return facts;
}

// The searched classes are ignored, because the profile's bound flag alone decides what is
// unreachable.
std::vector<platform::DeviceListing::UnreachableDevice> SimDeviceListing::ListUnreachable(
    const std::vector<platform::Guid>& /*searched*/) {
  std::vector<UnreachableDevice> found;
  for (const DeviceModel::Profile& profile : bus_.UnboundProfiles()) {
    if (profile.id_vendor != kFamilyVendorId) continue;
    UnreachableDevice device;
    device.cause = profile.foreign_driver.empty() ? UnreachableDevice::Cause::kNoDriver
                                                  : UnreachableDevice::Cause::kOtherDriver;
    device.port = profile.port;
    device.driver = profile.foreign_driver;
    found.push_back(std::move(device));
  }
  return found;
}

}  // namespace sim
