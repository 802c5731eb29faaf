// KVUSB: the driver command methods, one I/O control code each.
#include <cstring>

#include "usb/kvusb.h"

namespace {

// A command's input or output record size as the driver expects it.
template <typename T>
constexpr uint32_t SizeOf() {
  return static_cast<uint32_t>(sizeof(T));
}
// The input record of a pipe command is just the pipe number, as a signed 32-bit value of four
// bytes.
constexpr uint32_t kPipeNumberSize = SizeOf<int32_t>();

}  // namespace

// The request has no input and no output, so the byte count means nothing and is dropped; the
// result code is the one sign of success.
int KVUSB::USBReset() {
  uint32_t returned = 0;
  return SendUSBCommand(IOCTL_KVUSB_RESET, nullptr, 0, nullptr, 0, &returned, "USBReset failed.");
}

int KVUSB::USBPowerCycle() {
  uint32_t returned = 0;
  return SendUSBCommand(IOCTL_KVUSB_POWER_CYCLE, nullptr, 0, nullptr, 0, &returned,
                        "USBPowerCycle failed.");
}

int KVUSB::USBSuspend() {
  uint32_t returned = 0;
  return SendUSBCommand(IOCTL_KVUSB_SUSPEND, nullptr, 0, nullptr, 0, &returned,
                        "USBSuspend failed.");
}

int KVUSB::USBResume() {
  uint32_t returned = 0;
  return SendUSBCommand(IOCTL_KVUSB_RESUME, nullptr, 0, nullptr, 0, &returned,
                        "USBResume failed.");
}

// The byte count is not handed back, so a caller cannot tell a short record from a full one.
// ReadDriverVersion zeroes the record first, because it decodes it even after a failure.
int KVUSB::DoVersionRequest(_DRIVER_VERSION* version) {
  uint32_t returned = 0;
  return SendUSBCommand(IOCTL_KVUSB_GET_DRIVER_VERSION, nullptr, 0, version,
                        SizeOf<_DRIVER_VERSION>(), &returned, "DoVersionRequest failed.");
}

int KVUSB::SetTimeout(long timeout) {
  // The record holds 32 bits; where long has 64, the higher bits are lost, so the value must fit
  // an int32_t. No failure text is passed, unlike in the other commands here.
  const int32_t value = static_cast<int32_t>(timeout);
  uint32_t returned = 0;
  return SendUSBCommand(IOCTL_KVUSB_SET_TIMEOUT, &value, SizeOf<int32_t>(), nullptr, 0,
                        &returned, nullptr);
}

int KVUSB::GetCurrentFrameNumber(uint32_t& frame) {
  // Received into a zeroed local so the caller's value changes only on success.
  uint32_t value = 0;
  uint32_t returned = 0;
  const int result = SendUSBCommand(IOCTL_KVUSB_GET_CURRENT_FRAME_NUMBER, nullptr, 0, &value,
                                    SizeOf<uint32_t>(), &returned, "GetCurrentFrameNumber failed.");
  if (result == kvresult::kOk) frame = value;
  return result;
}

int KVUSB::GetDeviceDescriptor(_USB_DEVICE_DESCRIPTOR* descriptor) {
  uint32_t returned = 0;
  return SendUSBCommand(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR, nullptr, 0, descriptor,
                        SizeOf<_USB_DEVICE_DESCRIPTOR>(), &returned,
                        "GetDeviceDescriptor failed.");
}

// `length` is the size of the caller's buffer, and the number of bytes received stays here. The
// full size is in the descriptor's own wTotalLength field, which can exceed what was asked for.
int KVUSB::GetConfigurationDescriptor(_USB_CONFIGURATION_DESCRIPTOR* descriptor,
                                      uint32_t length) {
  uint32_t returned = 0;
  return SendUSBCommand(IOCTL_KVUSB_GET_CONFIGURATION_DESCRIPTOR, nullptr, 0, descriptor, length,
                        &returned, "GetConfigurationDescriptor failed.");
}

int KVUSB::ReadVendorID(int32_t* vendor_id) {
  _USB_DEVICE_DESCRIPTOR descriptor;
  // GetDeviceDescriptor drops the byte count, so zeroing first makes a field the driver left
  // unfilled read as 0 and not as stack contents.
  std::memset(&descriptor, 0, sizeof(descriptor));
  const int result = GetDeviceDescriptor(&descriptor);
  if (result != kvresult::kOk) return result;
  if (vendor_id != nullptr) *vendor_id = descriptor.idVendor;
  return kvresult::kOk;
}

int KVUSB::ReadProductID(int32_t* product_id_out) { return ReadProductID(product_id_out, nullptr); }

// Either pointer may be null when the caller has no use for that value; after a failed request
// neither is written.
int KVUSB::ReadProductID(int32_t* product_id_out, int32_t* release_out) {
  _USB_DEVICE_DESCRIPTOR descriptor;
  std::memset(&descriptor, 0, sizeof(descriptor));
  const int result = GetDeviceDescriptor(&descriptor);
  if (result != kvresult::kOk) return result;
  // The flag bit is masked out, so two devices whose ids differ in that bit alone report the same
  // product id.
  if (product_id_out != nullptr) *product_id_out = descriptor.idProduct & ~kProductIdFlagBit;
  if (release_out != nullptr) *release_out = descriptor.bcdDevice;
  return kvresult::kOk;
}

int KVUSB::SetUsbInterface(uint8_t interface_number, uint8_t alternate_setting) {
  const _SET_INTERFACE_CONTROL control{interface_number, alternate_setting};
  uint32_t returned = 0;
  return SendUSBCommand(IOCTL_KVUSB_SET_INTERFACE, &control, SizeOf<_SET_INTERFACE_CONTROL>(),
                        nullptr, 0, &returned, "SetUsbInterface failed.");
}

// The record is the command's input, while the data stage uses the output buffer in both
// directions; the record's direction field tells which way the bytes go. On failure `transferred`
// keeps its old value.
int KVUSB::DoVendorRequest(_VENDOR_OR_CLASS_REQUEST_CONTROL* request, uint8_t* data,
                           uint32_t length, uint32_t* transferred) {
  uint32_t returned = 0;
  const int result =
      SendUSBCommand(IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST, request,
                     SizeOf<_VENDOR_OR_CLASS_REQUEST_CONTROL>(), data, length, &returned,
                     "DoVendorRequest failed.");
  if (result == kvresult::kOk && transferred != nullptr) *transferred = returned;
  return result;
}

int KVUSB::SendPipeCommand(uint32_t code, int32_t pipe, void* data, uint32_t length,
                           uint32_t* transferred, const char* failure_text) {
  uint32_t returned = 0;
  const int result =
      SendUSBCommand(code, &pipe, kPipeNumberSize, data, length, &returned, failure_text);
  if (result == kvresult::kOk && transferred != nullptr) *transferred = returned;
  return result;
}

int KVUSB::DoBulkRead(int32_t pipe, uint8_t* data, uint32_t length, uint32_t* transferred) {
  return SendPipeCommand(IOCTL_KVUSB_BULK_READ, pipe, data, length, transferred,
                         "DoBulkRead failed.");
}

int KVUSB::DoBulkWrite(int32_t pipe, const uint8_t* data, uint32_t length,
                       uint32_t* transferred) {
  if (!IsDriverOpen()) return kvresult::kNotOpen;
  // A null pointer is refused even for length 0, so a zero-length write still needs an address.
  // The driver check comes first: null data on a closed driver gives kNotOpen.
  if (data == nullptr) return kvresult::kBadArgument;
  // The bulk write code carries its data in the output buffer, which the
  // driver only reads.
  return SendPipeCommand(IOCTL_KVUSB_BULK_WRITE, pipe, const_cast<uint8_t*>(data), length,
                         transferred, "DoBulkWrite failed.");
}
