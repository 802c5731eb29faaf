// KVUSB: life, driver connection and the transport of driver commands.
#include "usb/kvusb.h"

#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/strings.h"
#include "usb/interface_classes.h"
#include "winusb/kv_winusb.h"

namespace {

const char16_t kInitialName[] = u"invalid";
const char16_t kNamePrefix[] = u"KVUSB ";
const char16_t kNewCreated[] = u"New created.";
const char16_t kDestroyedActive[] = u"Destroyed active.";
const char16_t kDestroyedInactive[] = u"Destroyed inactive.";
const char16_t kFailedToOpenDriver[] = u"Failed to open driver.";

}  // namespace

KVUSB::KVUSB() {
  threshold = kDefaultThreshold;
  name = kInitialName;
  ShowMessage(kNewCreated, DebugLevelLife);
}

KVUSB::~KVUSB() {
  RemoveFromDeviceMap();
  if (IsDriverOpen()) {
    ShowMessage(kDestroyedActive, DebugLevelLife);
    DoCloseDriver();
  } else {
    ShowMessage(kDestroyedInactive, DebugLevelLife);
  }
}

int KVUSB::DoOpenDriver(const UnicodeString& path) {
  if (path.size() < kMinPathLength) return kvresult::kBadArgument;
  if (IsDriverOpen()) DoCloseDriver();

  // An entry under the previous path must not outlive this object's use of it.
  if (path != device_path) RemoveOwnEntry();
  device_path = path;
  name = kNamePrefix + path;

  std::string open_error;
  if (use_winusb == kDriverKindWinUsb) {
    // Under the generic driver the connection counts as open once the object
    // exists; a failed open shows up at the first command.
    winusb = new KVWinUSB();
    winusb->DoOpenDevice(platform::Narrow(path));
  } else {
    driver_handle = platform::Current().Legacy().Open(path);
    if (driver_handle == nullptr) open_error = platform::LastErrorText();
  }
  platform::Sleep(kDriverSettleMs);

  if (!IsDriverOpen()) {
    ShowMessage(kFailedToOpenDriver, DebugLevelFailure);
    LogDetail("open " + platform::Narrow(path) + ": " + open_error);
    return kvresult::kDriverFailed;
  }
  EnterDeviceMap();
  return kvresult::kOk;
}

int KVUSB::DoCloseDriver() {
  if (!IsDriverOpen()) return kvresult::kNotOpen;
  bool closed = true;
  // Close whatever connection exists, so none is left behind even if the
  // driver kind was changed while open.
  if (winusb != nullptr) {
    delete winusb;
    winusb = nullptr;
  }
  if (driver_handle != nullptr) closed = driver_handle->Close();
  driver_handle.reset();
  transfer_mode = 0;
  platform::Sleep(kDriverSettleMs);
  return closed ? kvresult::kOk : kvresult::kDriverFailed;
}

bool KVUSB::IsDriverOpen() const { return winusb != nullptr || driver_handle != nullptr; }

int KVUSB::SendUSBCommand(uint32_t code, const void* in, uint32_t in_length, void* out,
                          uint32_t out_length, uint32_t* returned, const char* failure_text) {
  if (!IsDriverOpen()) return kvresult::kNotOpen;
  uint32_t ignored = 0;
  if (returned == nullptr) returned = &ignored;

  if (winusb != nullptr) {
    if (winusb->SendUSBCommand(code, in, in_length, out, out_length, returned, nullptr) >= 0) {
      return kvresult::kOk;
    }
    return SendCommandFailed(failure_text);
  }
  if (SendLegacyCommand(code, in, in_length, out, out_length, returned) == kvresult::kOk) {
    return kvresult::kOk;
  }
  return SendCommandFailed(failure_text);
}

int KVUSB::SendLegacyCommand(uint32_t code, const void* in, uint32_t in_length, void* out,
                             uint32_t out_length, uint32_t* returned) {
  // The legacy driver occasionally refuses a call; it is retried at once.
  for (int attempt = 0; attempt < kLegacyCommandAttempts; ++attempt) {
    if (driver_handle->DeviceIoControl(code, in, in_length, out, out_length, returned)) {
      return kvresult::kOk;
    }
  }
  return kvresult::kDriverFailed;
}

int KVUSB::SendCommandFailed(const char* failure_text) {
  // Only commands that carry a failure text close the driver; the last error
  // is reported first, while it is still the failed call's.
  if (failure_text != nullptr) {
    ShowLastError(failure_text);
    DoCloseDriver();
  }
  return kvresult::kDriverFailed;
}
