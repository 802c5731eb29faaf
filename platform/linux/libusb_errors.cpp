/*
 * Translates failed libusb calls and finished transfers into the platform's last error, a numeric
 * code plus a sentence for the user. Calls report an error code and transfers a status;
 * SetFromStatus() turns a status into the matching error code and goes through Set(), so both
 * kinds of failure share their texts. Cancellation is the exception and gets its own short text.
 */
#include "platform/linux/libusb_errors.h"

#include "platform/last_error.h"

namespace platform::libusb_errors {

namespace {

std::string PermissionAdvice() {
  return std::string("You have no permission to use this USB device. Install "
                     "the udev rules file ") +
         kRulesFile +
         " (cmake --install puts it in lib/udev/rules.d; it grants the "
         "logged-in user access), run 'udevadm control --reload', then unplug "
         "and re-plug the device.";
}

}  // namespace

uint32_t CodeOf(int libusb_error) {
  switch (libusb_error) {
    case LIBUSB_ERROR_ACCESS: return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE: return ERROR_DEVICE_NOT_CONNECTED;
    // This code is the same whatever `missing` says; only the text tells an absent device from an
    // absent interface or setting.
    case LIBUSB_ERROR_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_BUSY: return ERROR_BUSY;
    case LIBUSB_ERROR_TIMEOUT: return ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_NO_MEM: return ERROR_NOT_ENOUGH_MEMORY;
    case LIBUSB_ERROR_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case LIBUSB_ERROR_INVALID_PARAM: return ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_INTERRUPTED: return ERROR_OPERATION_ABORTED;
    default: return ERROR_GEN_FAILURE;  // I/O error, stall, overflow, other
  }
}

uint32_t CodeOfStatus(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return ERROR_SUCCESS_CODE;
    case LIBUSB_TRANSFER_TIMED_OUT: return ERROR_SEM_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED: return ERROR_OPERATION_ABORTED;
    case LIBUSB_TRANSFER_NO_DEVICE: return ERROR_DEVICE_NOT_CONNECTED;
    default: return ERROR_GEN_FAILURE;  // error, stall, overflow
  }
}

// Set(LIBUSB_ERROR_BUSY, "Opening X") stores ERROR_BUSY with the text "Opening X failed. The
// device is in use by another program or driver. ...", so `what` must read as the subject of
// "failed".
void Set(int libusb_error, const std::string& what, const std::string& missing) {
  std::string why;
  switch (libusb_error) {
    case LIBUSB_ERROR_ACCESS: why = PermissionAdvice(); break;
    case LIBUSB_ERROR_NO_DEVICE:
      why = "The device was disconnected. Plug it in again.";
      break;
    case LIBUSB_ERROR_NOT_FOUND:
      why = !missing.empty() ? missing
                             : "The device is not present (it was unplugged or "
                               "is just re-connecting).";
      break;
    case LIBUSB_ERROR_BUSY:
      why = "The device is in use by another program or driver. Close other "
            "programs that use it and try again.";
      break;
    case LIBUSB_ERROR_TIMEOUT:
      why = "The device did not answer in time. Unplug and re-plug it.";
      break;
    // A stall and an overflow get texts of their own, but CodeOf() gives both ERROR_GEN_FAILURE,
    // so a caller that looks at the code alone cannot tell them apart.
    case LIBUSB_ERROR_PIPE: why = "The device rejected the request (stall)."; break;
    case LIBUSB_ERROR_OVERFLOW:
      why = "The device sent more data than was asked for.";
      break;
    default:
      why = std::string("libusb reported: ") + libusb_strerror(libusb_error) +
            ".";
      break;
  }
  SetLastError(CodeOf(libusb_error), what + " failed. " + why);
}

// Meant for transfers that did not succeed: LIBUSB_TRANSFER_COMPLETED would reach the default case
// and be reported as an I/O error.
void SetFromStatus(libusb_transfer_status status, const std::string& what) {
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT: Set(LIBUSB_ERROR_TIMEOUT, what); return;
    case LIBUSB_TRANSFER_NO_DEVICE: Set(LIBUSB_ERROR_NO_DEVICE, what); return;
    case LIBUSB_TRANSFER_STALL: Set(LIBUSB_ERROR_PIPE, what); return;
    case LIBUSB_TRANSFER_OVERFLOW: Set(LIBUSB_ERROR_OVERFLOW, what); return;
    case LIBUSB_TRANSFER_CANCELLED:
      // Bypasses Set(), whose " failed. " wording does not suit a transfer that was cancelled.
      SetLastError(ERROR_OPERATION_ABORTED, what + " was aborted.");
      return;
    default: Set(LIBUSB_ERROR_IO, what); return;
  }
}

}  // namespace platform::libusb_errors
