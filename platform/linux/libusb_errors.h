// Last-error codes and user-facing texts for failed libusb calls and
// transfers. Each text says what failed and, where the user can act, what to
// do about it.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <string>

namespace platform::libusb_errors {

// The udev rules file that grants the logged-in user access to the devices.
inline constexpr const char* kRulesFile = "70-kvr7.rules";

// The platform error code of a libusb error code.
uint32_t CodeOf(int libusb_error);
// The platform error code of a finished transfer's status.
uint32_t CodeOfStatus(libusb_transfer_status status);

// Sets the last error for a failed libusb call. `what` names what was
// attempted ("Opening /dev/bus/usb/001/004"). libusb answers
// LIBUSB_ERROR_NOT_FOUND both for a device that is gone and for an
// interface, setting or endpoint the device does not have; `missing` says
// which for this call (empty: the device is not present).
void Set(int libusb_error, const std::string& what,
         const std::string& missing = {});
// Sets the last error for a transfer that ended with `status`.
void SetFromStatus(libusb_transfer_status status, const std::string& what);

}  // namespace platform::libusb_errors
