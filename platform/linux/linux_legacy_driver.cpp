/*
 * Answers each legacy open with a null file and a last error whose text names the requested path
 * and the generic USB class to bind instead; the path itself is not looked up.
 */
#include "platform/linux/linux_legacy_driver.h"

#include "platform/last_error.h"
#include "platform/strings.h"

namespace platform {

std::unique_ptr<LegacyDriverFile> LinuxLegacyDriver::Open(
    const UnicodeString& path) {
  SetLastError(ERROR_NOT_SUPPORTED,
               "The legacy KVR7 kernel driver does not exist on Linux, so the "
               "device at " + Narrow(path) +
                   " cannot be opened through it. Bind the device to the "
                   "generic USB interface class instead (the udev rules "
                   "70-kvr7.rules do this for devices whose firmware "
                   "supports it).");
  return nullptr;
}

}  // namespace platform
