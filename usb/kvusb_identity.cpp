// KVUSB: vendor requests, the base open and the firmware identity.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/strings.h"
#include "usb/kv_requests.h"
#include "usb/kvusb.h"

namespace {

// Buffer of the counted In form and of the identity reads.
constexpr uint32_t kReplyBufferSize = 64;

_VENDOR_OR_CLASS_REQUEST_CONTROL MakeVendorRecord(uint8_t direction, uint8_t request,
                                                  uint16_t value, uint16_t index) {
  _VENDOR_OR_CLASS_REQUEST_CONTROL record;
  std::memset(&record, 0, sizeof(record));
  record.direction = direction;
  record.requestType = kRequestTypeVendor;
  record.recipient = kRecipientDevice;
  record.request = request;
  record.value = value;
  record.index = index;
  return record;
}

// Bytes the device did not send must not be read as data: they read as 0.
void ClearMissingBytes(uint8_t* buffer, uint32_t asked, uint32_t received) {
  if (received < asked) std::memset(buffer + received, 0, asked - received);
}

uint32_t ReadLe32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// A device text: ends at the first zero byte, at `received`, or at `limit`
// bytes, whichever comes first.
AnsiString DeviceText(const uint8_t* bytes, uint32_t received, uint32_t limit) {
  const size_t end = std::min(received, limit);
  const auto* text = reinterpret_cast<const char*>(bytes);
  return AnsiString(text, strnlen(text, end));
}

}  // namespace

// ---- vendor requests -------------------------------------------------------

int KVUSB::InVendorRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t* buffer,
                           uint32_t length, uint32_t* returned) {
  _VENDOR_OR_CLASS_REQUEST_CONTROL record =
      MakeVendorRecord(kRequestDirectionIn, request, value, index);
  return DoVendorRequest(&record, buffer, length, returned);
}

int KVUSB::OutVendorRequest(uint8_t request, uint16_t value, uint16_t index,
                            const uint8_t* buffer, uint32_t length, uint32_t* returned) {
  _VENDOR_OR_CLASS_REQUEST_CONTROL record =
      MakeVendorRecord(kRequestDirectionOut, request, value, index);
  // The data stage travels in the command's output buffer; a private copy
  // keeps the caller's bytes read-only whatever the driver does with it.
  std::vector<uint8_t> data;
  if (buffer != nullptr) data.assign(buffer, buffer + length);
  return DoVendorRequest(&record, buffer != nullptr ? data.data() : nullptr,
                         buffer != nullptr ? length : 0, returned);
}

int KVUSB::InVendorRequest(uint8_t request, uint16_t value, uint16_t index) {
  return InVendorRequest(request, value, index, nullptr, 0, nullptr);
}

int KVUSB::OutVendorRequest(uint8_t request, uint16_t value, uint16_t index) {
  return OutVendorRequest(request, value, index, nullptr, 0, nullptr);
}

int KVUSB::InVendorRequest(uint8_t request, uint16_t value, uint16_t index,
                           uint8_t* destination, uint32_t& length) {
  uint8_t reply[kReplyBufferSize] = {};
  uint32_t received = 0;
  const int result = InVendorRequest(request, value, index, reply, kReplyBufferSize, &received);
  if (result != kvresult::kOk) {
    length = 0;
    return result;
  }
  received = std::min(received, kReplyBufferSize);
  if (received < length) length = received;
  if (destination != nullptr) std::memcpy(destination, reply, length);
  return result;
}

// ---- base open -------------------------------------------------------------

int KVUSB::DoOpenDevice(const AnsiString& path) {
  if (DoOpenDriver(platform::Widen(path)) != kvresult::kOk) return kvresult::kOpenDriverFailed;
  if (ReadProductID(&product_id, &device_release) != kvresult::kOk) {
    return kvresult::kOpenDescriptorFailed;
  }
  ReadDriverVersion();
  if (GetVersionFirmware() != kvresult::kOk) return kvresult::kOpenIdentityFailed;
  EnterDeviceMap();
  return kvresult::kOk;
}

void KVUSB::ReadDriverVersion() {
  // A failed request leaves the zeroed record (and has closed the driver,
  // so the identity read that follows fails).
  _DRIVER_VERSION version;
  std::memset(&version, 0, sizeof(version));
  DoVersionRequest(&version);
  driver_major = version.major;
  driver_minor = version.minor;
  driver_build = static_cast<int32_t>(version.build);
  driver_date = AnsiString(version.date, strnlen(version.date, sizeof(version.date)));
  driver_name = AnsiString(version.name, strnlen(version.name, sizeof(version.name)));
}

int KVUSB::ReOpenDevice() { return DoOpenDevice(platform::Narrow(device_path)); }

// ---- firmware identity -----------------------------------------------------

// A reply shorter than the record asked for is a failed request, with the
// failed request's consequences (driver closed, -106): numbers made up from
// bytes that never came would pass for a real, and usually far too old,
// firmware version. Callers that go on after a failed open or identity read
// then find the driver closed, as after any other failed request.
int KVUSB::ReadIdentity(uint8_t* reply, uint32_t record_length) {
  uint32_t received = 0;
  const int result = InVendorRequest(kvreq::kQuery, kvreq::kQueryIdentity, 0, reply,
                                     record_length, &received);
  if (result != kvresult::kOk) return result;
  if (received >= record_length) return kvresult::kOk;
  LogDetail("identity reply of " + std::to_string(received) + " bytes, " +
            std::to_string(record_length) + " expected");
  DoCloseDriver();
  return kvresult::kDriverFailed;
}

int KVUSB::GetVersionFirmware() {
  uint8_t reply[kReplyBufferSize] = {};
  uint32_t received = 0;

  int result = ReadIdentity(reply, kvreq::kIdentityLengthCache);
  if (result != kvresult::kOk) return result;
  fw_build = ReadLe32(reply);
  fw_major = reply[4];
  fw_minor = reply[5];

  received = 0;
  result = InVendorRequest(kvreq::kQuery, kvreq::kQueryDate, 0, reply, kvreq::kDateLength,
                           &received);
  if (result != kvresult::kOk) return result;
  fw_date = DeviceText(reply, received, kvreq::kDateLength - 1);

  received = 0;
  result = InVendorRequest(kvreq::kQuery, kvreq::kQueryVersionText, 0, reply,
                           kvreq::kVersionTextLength, &received);
  if (result != kvresult::kOk) return result;
  fw_info = DeviceText(reply, received, kvreq::kVersionTextLength - 1);
  return kvresult::kOk;
}

int KVUSB::GetFWVersionNumbers(uint8_t* major, uint8_t* minor, uint32_t* build,
                               uint8_t* board_revision) {
  uint8_t reply[kReplyBufferSize] = {};
  const int result = ReadIdentity(reply, kvreq::kIdentityLength);
  if (result != kvresult::kOk) return result;
  if (build != nullptr) *build = ReadLe32(reply);
  if (major != nullptr) *major = reply[4];
  if (minor != nullptr) *minor = reply[5];
  if (board_revision != nullptr) *board_revision = reply[6];
  return kvresult::kOk;
}

int KVUSB::GetFWVersionString(char* text) {
  uint32_t received = 0;
  const int result =
      InVendorRequest(kvreq::kQuery, kvreq::kQueryVersionText, 0, reinterpret_cast<uint8_t*>(text),
                      kvreq::kVersionTextLength, &received);
  if (result != kvresult::kOk) return result;
  text[std::min(received, kvreq::kVersionTextLength - 1)] = '\0';
  return kvresult::kOk;
}

int KVUSB::GetFWVersionDate(char* text) {
  uint32_t received = 0;
  const int result = InVendorRequest(kvreq::kQuery, kvreq::kQueryDate, 0,
                                     reinterpret_cast<uint8_t*>(text), kvreq::kDateLength,
                                     &received);
  if (result != kvresult::kOk) return result;
  text[std::min(received, kvreq::kDateLength - 1)] = '\0';
  return kvresult::kOk;
}

bool KVUSB::FW_IsAtLeast(uint8_t major, uint8_t minor, uint32_t build) const {
  if (major != fw_major) return major < fw_major;
  if (minor != fw_minor) return minor < fw_minor;
  return build <= fw_build;
}

int KVUSB::GetCurrentFrameNumberDev(uint32_t& frame) {
  uint8_t reply[kvreq::kFrameNumberLength] = {};
  uint32_t received = 0;
  const int result = InVendorRequest(kvreq::kQuery, kvreq::kQueryFrameNumber, 0, reply,
                                     kvreq::kFrameNumberLength, &received);
  if (result != kvresult::kOk) return result;
  ClearMissingBytes(reply, kvreq::kFrameNumberLength, received);
  frame = reply[0] + 256u * reply[1];
  return kvresult::kOk;
}

AnsiString KVUSB::GetFWVersion() const {
  return std::to_string(fw_major) + "." + std::to_string(fw_minor) + "." +
         std::to_string(fw_build);
}

AnsiString KVUSB::GetFWDate() const { return fw_date; }

AnsiString KVUSB::GetFWInfo() const { return fw_info; }

AnsiString KVUSB::GetDriverVersion() const {
  return std::to_string(driver_major) + "." + std::to_string(driver_minor) + "." +
         std::to_string(driver_build);
}

AnsiString KVUSB::GetDriverDate() const { return driver_date; }
