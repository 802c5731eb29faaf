/*
 * Turns the parameters of a backend call into a JSON object, the call's ask, that can be stored as
 * text and compared field by field. Handles and lengths stay unsigned numbers and flags stay
 * booleans, while control codes, pipe ids and data bytes become lowercase hex text. Two local
 * helpers fix that text form, so equal values are written alike in different asks. The builders
 * keep no state and need no order of calls. Beside them stand two-way converters for cause names
 * and pipe facts.
 */
#include "platform/record/session_calls.h"

#include <cstdio>

#include "platform/record/session_format.h"
#include "platform/strings.h"

namespace platform::record::ask {

namespace {

using nlohmann::json;

// `digits` is a minimum width filled with zeros: Hex(9, 4) gives "0x0009". At 8 digits the text
// takes 11 bytes with its terminator, which fits the buffer.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

// Null data and a zero length both give an empty text without reading the pointer; otherwise
// `data` must hold `length` readable bytes.
std::string Bytes(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return std::string();
  return ToHex(static_cast<const uint8_t*>(data), length);
}

}  // namespace

json List(const Guid& interface_class) { return {{"class", GuidToString(interface_class)}}; }
json Describe(const UnicodeString& path) { return {{"path", Narrow(path)}}; }
// An explicit empty object, because a default json is null and ReadCall accepts an ask only as an
// object.
json Unreachable() { return json::object(); }

const char* CauseName(DeviceListing::UnreachableDevice::Cause cause) {
  return cause == DeviceListing::UnreachableDevice::Cause::kOtherDriver ? "other-driver"
                                                                        : "no-driver";
}

// An unknown name leaves `*cause` as it was, so the result must be checked before the cause is
// used.
bool CauseOfName(const std::string& name, DeviceListing::UnreachableDevice::Cause* cause) {
  if (name == "no-driver") *cause = DeviceListing::UnreachableDevice::Cause::kNoDriver;
  else if (name == "other-driver") *cause = DeviceListing::UnreachableDevice::Cause::kOtherDriver;
  else return false;
  return true;
}

json Register(const Guid& interface_class) {
  return {{"class", GuidToString(interface_class)}};
}

json Unregister(uint64_t registration) { return {{"registration", registration}}; }

json Open(const UnicodeString& path) { return {{"path", Narrow(path)}}; }

json OnFile(uint64_t file) { return {{"file", file}}; }

json OnInterface(uint64_t interface) { return {{"interface", interface}}; }

// The legacy driver's I/O control codes whose output buffer can carry data
// to the device (both of the direct-input method).
constexpr uint32_t kLegacyBulkWrite = 0x222051;
constexpr uint32_t kLegacyVendorOrClassRequest = 0x222059;
constexpr uint8_t kLegacyDirectionIn = 1;

json Ioctl(uint64_t file, uint32_t code, const void* in, uint32_t in_length, const void* out,
           uint32_t out_length) {
  json ask = {{"file", file},
              {"code", Hex(code, 8)},
              {"in", Bytes(in, in_length)},
              {"out_length", out_length}};
  // A buffer that only receives data stays out of the ask: bytes left in it from earlier use would
  // make an otherwise equal request differ.
  if (IoctlSendsOutput(code, in, in_length)) ask["out_data"] = Bytes(out, out_length);
  return ask;
}

bool IoctlSendsOutput(uint32_t code, const void* in, uint32_t in_length) {
  if (code == kLegacyBulkWrite) return true;
  if (code != kLegacyVendorOrClassRequest) return false;
  // Without a direction byte to read, the request counts as sending, so the output buffer is then
  // treated as one not to be written.
  return in == nullptr || in_length < 1 || static_cast<const uint8_t*>(in)[0] != kLegacyDirectionIn;
}

json Descriptor(uint64_t interface, uint8_t type, uint8_t index, uint16_t language,
                uint32_t length) {
  return {{"interface", interface},
          {"type", type},
          {"index", index},
          {"language", Hex(language, 4)},
          {"length", length}};
}

json Control(uint64_t interface, const UsbSetupPacket& setup, const uint8_t* buffer,
             uint32_t length) {
  json ask = {{"interface", interface},
              {"request_type", Hex(setup.RequestType, 2)},
              {"request", Hex(setup.Request, 2)},
              {"value", Hex(setup.Value, 4)},
              {"index", Hex(setup.Index, 4)},
              {"length", setup.Length},
              {"buffer_length", length}};
  if ((setup.RequestType & generic_usb::kDirectionIn) == 0) {
    // The smaller length bounds the read: a 64-byte buffer with a setup length of 8 gives 8 bytes,
    // and a buffer shorter than the setup length is not read past its end.
    ask["data"] = Bytes(buffer, std::min<uint32_t>(length, setup.Length));
  }
  return ask;
}

json Setting(uint64_t interface, uint8_t setting) {
  return {{"interface", interface}, {"setting", setting}};
}

json QueryPipe(uint64_t interface, uint8_t setting, uint8_t pipe_index) {
  return {{"interface", interface}, {"setting", setting}, {"pipe_index", pipe_index}};
}

json ReadPipe(uint64_t interface, uint8_t pipe, uint32_t length, uint64_t overlapped_read) {
  json ask = {{"interface", interface}, {"pipe", Hex(pipe, 2)}, {"length", length}};
  // A synchronous read has no "read" key at all, so it never equals an overlapped one.
  if (overlapped_read) ask["read"] = overlapped_read;
  return ask;
}

json WritePipe(uint64_t interface, uint8_t pipe, const uint8_t* buffer, uint32_t length) {
  return {{"interface", interface}, {"pipe", Hex(pipe, 2)}, {"data", Bytes(buffer, length)}};
}

json Pipe(uint64_t interface, uint8_t pipe) {
  return {{"interface", interface}, {"pipe", Hex(pipe, 2)}};
}

json OverlappedResult(uint64_t interface, uint64_t read, bool wait) {
  return {{"interface", interface}, {"read", read}, {"wait", wait}};
}

// A packet size of 512 (0x0200) is stored as 0x00, 0x02; PipeFromBytes must keep the same byte
// order.
void PipeToBytes(const PipeInformation& info, uint8_t bytes[5]) {
  bytes[0] = info.PipeType;
  bytes[1] = info.PipeId;
  bytes[2] = static_cast<uint8_t>(info.MaximumPacketSize & 0xff);
  bytes[3] = static_cast<uint8_t>(info.MaximumPacketSize >> 8);
  bytes[4] = info.Interval;
}

PipeInformation PipeFromBytes(const uint8_t bytes[5]) {
  PipeInformation info{};
  info.PipeType = static_cast<UsbPipeType>(bytes[0]);
  info.PipeId = bytes[1];
  info.MaximumPacketSize = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
  info.Interval = bytes[4];
  return info;
}

}  // namespace platform::record::ask
