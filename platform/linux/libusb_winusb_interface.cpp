/*
 * Serves descriptor queries, control requests and pipe transfers on one claimed USB interface.
 * Queries about settings and pipes are answered from the configuration descriptor handed over at
 * construction, while data moves through transfers_, which waits for the completion or, for
 * overlapped reads, leaves it to the event thread. Reads, writes, resets and flushes first look
 * the pipe up in the selected alternate setting, so SetCurrentAlternateSetting() decides which
 * pipes they accept. An overlapped read that was started also returns false, with ERROR_IO_PENDING
 * as the last error, and its result is fetched with GetOverlappedResult().
 */
#include "platform/linux/libusb_winusb_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/last_error.h"
#include "platform/linux/libusb_errors.h"

namespace platform {

namespace {

using generic_usb::kBulkChunkBytes;
using generic_usb::kControlTimeoutMs;
using generic_usb::kDirectionIn;
using generic_usb::kNoProgressTimeoutMs;
constexpr int kInterfaceNumber = 0;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestTypeStandardDeviceIn = 0x80;

}  // namespace

// transfers_ is built from the member handle_ because the parameter is empty after the move; this
// needs handle_ to be declared before transfers_.
LibusbWinUsbInterface::LibusbWinUsbInterface(
    std::shared_ptr<LibusbDeviceHandle> handle, libusb_config_descriptor* config)
    : handle_(std::move(handle)), config_(config), transfers_(*handle_) {}

LibusbWinUsbInterface::~LibusbWinUsbInterface() {
  // Waits until the reads still in flight have completed, so neither the callers' buffers nor
  // their overlapped records are touched once the interface is gone.
  transfers_.CancelAll();
  libusb_free_config_descriptor(config_);
}

std::string LibusbWinUsbInterface::Describe(const std::string& what) const {
  return what + " on " + handle_->description();
}

bool LibusbWinUsbInterface::GetDescriptor(uint8_t type, uint8_t index,
                                          uint16_t language_id,
                                          uint8_t* buffer, uint32_t length,
                                          uint32_t* transferred) {
  // The descriptor type goes into the high byte of the value and the index into the low byte: type
  // 3 with index 2 gives 0x0302. The length field has 16 bits, so a larger buffer is asked to be
  // filled only up to 0xFFFF bytes.
  UsbSetupPacket setup{kRequestTypeStandardDeviceIn, kRequestGetDescriptor,
                       static_cast<uint16_t>((type << 8) | index), language_id,
                       static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF))};
  return ControlTransfer(setup, buffer, length, transferred);
}

bool LibusbWinUsbInterface::ControlTransfer(const UsbSetupPacket& setup,
                                            uint8_t* buffer, uint32_t length,
                                            uint32_t* transferred) {
  const bool in = (setup.RequestType & kDirectionIn) != 0;
  // The buffer is measured against setup.Length, the amount that will be copied. It may be larger,
  // and it may be null when the request has no data stage.
  if (setup.Length > 0 && (buffer == nullptr || length < setup.Length)) {
    SetLastError(ERROR_INVALID_PARAMETER,
                 "The control transfer's buffer is smaller than its length.");
    return false;
  }
  // libusb expects the 8 setup bytes and the data in one buffer, so a request with 18 data bytes
  // needs 26. A local buffer is enough because Run() returns only after the transfer has ended.
  std::vector<uint8_t> packet(LIBUSB_CONTROL_SETUP_SIZE + setup.Length);
  libusb_fill_control_setup(packet.data(), setup.RequestType, setup.Request,
                            setup.Value, setup.Index, setup.Length);
  if (!in && setup.Length > 0)
    std::memcpy(packet.data() + LIBUSB_CONTROL_SETUP_SIZE, buffer, setup.Length);
  LibusbTransfers::Outcome outcome =
      transfers_.Run(LIBUSB_TRANSFER_TYPE_CONTROL, 0, packet.data(),
                     static_cast<int>(packet.size()), kControlTimeoutMs);
  char what[64];
  std::snprintf(what, sizeof(what), "The control request 0x%02X 0x%02X",
                setup.RequestType, setup.Request);
  if (outcome.submit_error != LIBUSB_SUCCESS) {
    libusb_errors::Set(outcome.submit_error, Describe(what));
    return false;
  }
  if (outcome.status != LIBUSB_TRANSFER_COMPLETED) {
    libusb_errors::SetFromStatus(outcome.status, Describe(what));
    return false;
  }
  // actual_length counts the data without the setup bytes. The clamp keeps the copy below within
  // setup.Length, which both buffers can hold. After a failure above, `transferred` is left
  // unwritten.
  const uint32_t moved = static_cast<uint32_t>(
      std::clamp<int>(outcome.actual_length, 0, setup.Length));
  if (in && moved > 0)
    std::memcpy(buffer, packet.data() + LIBUSB_CONTROL_SETUP_SIZE, moved);
  if (transferred != nullptr) *transferred = moved;
  return true;
}

bool LibusbWinUsbInterface::SetCurrentAlternateSetting(uint8_t setting) {
  const int result =
      libusb_set_interface_alt_setting(handle_->get(), kInterfaceNumber, setting);
  if (result != LIBUSB_SUCCESS) {
    const std::string number = std::to_string(setting);
    libusb_errors::Set(result, Describe("Selecting the alternate setting " + number),
                       "Interface 0 of the device has no alternate setting " + number + ".");
    return false;
  }
  // Stored only after the device accepted the setting, so a failed change leaves the old pipes in
  // force. FindPipe() and GetCurrentAlternateSetting() rely on this value instead of asking the
  // device.
  alternate_setting_.store(setting);
  return true;
}

bool LibusbWinUsbInterface::GetCurrentAlternateSetting(uint8_t* setting) {
  if (setting == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *setting = alternate_setting_.load();
  return true;
}

// Matches by the numbers inside the descriptors, not by array position. The result points into
// config_, so it is valid only as long as this object.
const libusb_interface_descriptor* LibusbWinUsbInterface::FindSetting(
    uint8_t alternate_setting) const {
  if (config_ == nullptr || config_->bNumInterfaces == 0) return nullptr;
  for (uint8_t i = 0; i < config_->bNumInterfaces; ++i) {
    const libusb_interface& group = config_->interface[i];
    for (int a = 0; a < group.num_altsetting; ++a) {
      const libusb_interface_descriptor& d = group.altsetting[a];
      if (d.bInterfaceNumber == kInterfaceNumber &&
          d.bAlternateSetting == alternate_setting)
        return &d;
    }
  }
  return nullptr;
}

bool LibusbWinUsbInterface::QueryInterfaceSettings(
    uint8_t alternate_setting, UsbInterfaceDescriptor* descriptor) {
  const libusb_interface_descriptor* d = FindSetting(alternate_setting);
  // Checked before the null test, so a caller counting settings up from 0 gets ERROR_NO_MORE_ITEMS
  // past the last one, whatever it passed as `descriptor`.
  if (d == nullptr) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return false;
  }
  if (descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *descriptor = UsbInterfaceDescriptor{
      d->bLength,         d->bDescriptorType,   d->bInterfaceNumber,
      d->bAlternateSetting, d->bNumEndpoints,   d->bInterfaceClass,
      d->bInterfaceSubClass, d->bInterfaceProtocol, d->iInterface};
  return true;
}

bool LibusbWinUsbInterface::QueryPipe(uint8_t alternate_setting,
                                      uint8_t pipe_index,
                                      PipeInformation* info) {
  const libusb_interface_descriptor* d = FindSetting(alternate_setting);
  // pipe_index is a position counted from 0, not an endpoint address: with two endpoints, 0 and 1
  // are valid and 2 ends the enumeration.
  if (d == nullptr || pipe_index >= d->bNumEndpoints) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return false;
  }
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const libusb_endpoint_descriptor& e = d->endpoint[pipe_index];
  // Only the low two bits of bmAttributes hold the transfer type. The cast relies on UsbPipeType
  // using USB's own numbering for them.
  info->PipeType = static_cast<UsbPipeType>(e.bmAttributes &
                                            LIBUSB_TRANSFER_TYPE_MASK);
  info->PipeId = e.bEndpointAddress;
  info->MaximumPacketSize = e.wMaxPacketSize;
  info->Interval = e.bInterval;
  return true;
}

// Searches the selected setting only and sets the last error itself when the pipe is absent, so
// callers just return false.
const libusb_endpoint_descriptor* LibusbWinUsbInterface::FindPipe(
    uint8_t pipe_id) const {
  if (const libusb_interface_descriptor* d = FindSetting(alternate_setting_.load())) {
    for (uint8_t i = 0; i < d->bNumEndpoints; ++i)
      if (d->endpoint[i].bEndpointAddress == pipe_id) return &d->endpoint[i];
  }
  char text[96];
  std::snprintf(text, sizeof(text),
                "The pipe 0x%02X does not exist in the selected setting.",
                pipe_id);
  SetLastError(ERROR_INVALID_PARAMETER, text);
  return nullptr;
}

namespace {

// Bulk and interrupt pipes carry the generic driver's pipe transfers;
// isochronous pipes are not read or written this way.
bool TransferTypeOf(const libusb_endpoint_descriptor& e,
                    libusb_transfer_type* type) {
  switch (e.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) {
    case LIBUSB_TRANSFER_TYPE_BULK: *type = LIBUSB_TRANSFER_TYPE_BULK; return true;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
      *type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
      return true;
    default:
      SetLastError(ERROR_INVALID_PARAMETER,
                   "Isochronous pipes cannot be read or written as a stream.");
      return false;
  }
}

}  // namespace

// Moves the data in consecutive chunks until `length` is reached, a transfer comes up short, a
// time-out passes without progress, or an error occurs. Only the error makes the result false;
// after the other early endings the caller must compare `transferred` with `length`.
bool LibusbWinUsbInterface::PipeTransfer(uint8_t pipe_id, uint8_t* buffer,
                                         uint32_t length,
                                         uint32_t* transferred, bool in) {
  const libusb_endpoint_descriptor* endpoint = FindPipe(pipe_id);
  libusb_transfer_type type{};
  // Both helpers set the last error. The order matters, as TransferTypeOf() dereferences the
  // endpoint.
  if (endpoint == nullptr || !TransferTypeOf(*endpoint, &type)) return false;
  if (((pipe_id & kDirectionIn) != 0) != in) {
    SetLastError(ERROR_INVALID_PARAMETER,
                 "The pipe's direction does not match the transfer.");
    return false;
  }
  if (buffer == nullptr && length > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const char* what = in ? "Reading the pipe" : "Writing the pipe";
  uint32_t total = 0;
  bool ok = true;
  // The condition is tested at the end so that a `length` of 0 still submits one zero-length
  // transfer.
  do {
    const uint32_t chunk = std::min(length - total, kBulkChunkBytes);
    LibusbTransfers::Outcome outcome =
        transfers_.Run(type, pipe_id, buffer + total, static_cast<int>(chunk),
                       kNoProgressTimeoutMs);
    if (outcome.submit_error != LIBUSB_SUCCESS) {
      libusb_errors::Set(outcome.submit_error, Describe(what));
      ok = false;
      break;
    }
    const uint32_t moved = static_cast<uint32_t>(std::max(0, outcome.actual_length));
    total += moved;
    if (outcome.status == LIBUSB_TRANSFER_TIMED_OUT) {
      if (moved == 0) break;  // a whole second without progress
      // Jumps to the loop condition, so bytes that arrived before the time-out are kept. If a
      // chunk of 1000 bytes times out after 300, the next transfer starts at offset 300; if the
      // time-out had delivered the last bytes needed, the loop ends.
      continue;
    }
    if (outcome.status != LIBUSB_TRANSFER_COMPLETED) {
      libusb_errors::SetFromStatus(outcome.status, Describe(what));
      ok = false;
      break;
    }
    if (moved < chunk) break;  // short packet: the device ended the transfer
  } while (total < length);
  // Written after an error too, so the caller learns how many bytes moved before it.
  if (transferred != nullptr) *transferred = total;
  return ok;
}

bool LibusbWinUsbInterface::ReadPipe(uint8_t pipe_id, uint8_t* buffer,
                                     uint32_t length, uint32_t* transferred,
                                     Overlapped* overlapped) {
  // Without a record the read blocks and is split into chunks. With one, it is a single transfer
  // of the full length without a time-out, and `transferred` is not written.
  if (overlapped == nullptr)
    return PipeTransfer(pipe_id, buffer, length, transferred, true);
  const libusb_endpoint_descriptor* endpoint = FindPipe(pipe_id);
  libusb_transfer_type type{};
  if (endpoint == nullptr || !TransferTypeOf(*endpoint, &type)) return false;
  if ((pipe_id & kDirectionIn) == 0 || (buffer == nullptr && length > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  overlapped->InternalHigh.store(0, std::memory_order_relaxed);
  // The record must be pending before the submission: the event thread may complete the read
  // before Start() returns, and a later store would overwrite its result.
  overlapped->Internal.store(STATUS_PENDING, std::memory_order_release);
  const int error = transfers_.Start(type, pipe_id, buffer,
                                     static_cast<int>(length), overlapped);
  if (error != LIBUSB_SUCCESS) {
    // No completion follows a failed submission, so the pending status has to be replaced here, or
    // a thread waiting on the record would never see it end.
    overlapped->Internal.store(STATUS_UNSUCCESSFUL, std::memory_order_release);
    libusb_errors::Set(error, Describe("Starting a read of the pipe"));
    return false;
  }
  // Success of the start is reported as false with this code; callers must check the last error to
  // tell it from a real failure.
  SetLastError(ERROR_IO_PENDING);
  return false;
}

bool LibusbWinUsbInterface::WritePipe(uint8_t pipe_id, const uint8_t* buffer,
                                      uint32_t length, uint32_t* transferred) {
  // libusb takes a non-const buffer for both directions; OUT data is only read.
  return PipeTransfer(pipe_id, const_cast<uint8_t*>(buffer), length,
                      transferred, false);
}

bool LibusbWinUsbInterface::AbortPipe(uint8_t pipe_id) {
  // Returns once the transfers in flight on this pipe have completed, so their buffers can then be
  // reused. The pipe is not looked up: an id without transfers matches nothing, and the call still
  // succeeds.
  transfers_.CancelEndpoint(pipe_id);
  return true;
}

bool LibusbWinUsbInterface::ResetPipe(uint8_t pipe_id) {
  // Limits the reset to pipes of the selected setting; FindPipe() has set the last error
  // otherwise.
  if (FindPipe(pipe_id) == nullptr) return false;
  const int result = libusb_clear_halt(handle_->get(), pipe_id);
  if (result != LIBUSB_SUCCESS) {
    char missing[64];
    std::snprintf(missing, sizeof(missing), "The device has no endpoint 0x%02X.",
                  pipe_id);
    libusb_errors::Set(result, Describe("Resetting the pipe"), missing);
    return false;
  }
  return true;
}

// Transfers land directly in the caller's buffers; there is no driver-side
// cache of pipe data to flush.
bool LibusbWinUsbInterface::FlushPipe(uint8_t pipe_id) {
  // Only checks that the pipe exists in the selected setting; for an unknown pipe FindPipe() sets
  // the last error.
  return FindPipe(pipe_id) != nullptr;
}

bool LibusbWinUsbInterface::GetOverlappedResult(Overlapped* overlapped,
                                                uint32_t* transferred,
                                                bool wait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Without `wait`, a read still in flight passes STATUS_PENDING on to OverlappedResult() below.
  // With it, the status is loaded after the wait, so it is the final one.
  if (wait) WaitWhilePending(*overlapped);
  return OverlappedResult(*overlapped,
                          overlapped->Internal.load(std::memory_order_acquire),
                          transferred, handle_->description());
}

}  // namespace platform
