// The update device's open, close, stop and small request wrappers.
#include "update/kvr7_fw_update_device.h"
#include "update/little_endian.h"

#include <algorithm>
#include <vector>

#include "usb/kv_driver_interface.h"
#include "usb/kv_requests.h"
#include "usb/kv_results.h"

namespace {

// Firmware from which the device answers the transfer-mode request and
// understands the combined stop command.
constexpr uint8_t kModeRequestMajor = 2, kModeRequestMinor = 0;
constexpr uint32_t kModeRequestBuild = 329;
constexpr uint8_t kCombinedStopMajor = 2, kCombinedStopMinor = 0;
constexpr uint32_t kCombinedStopBuild = 328;

// Standard descriptor fields of the configuration-descriptor walk.
constexpr uint8_t kDescriptorTypeEndpoint = 5;
constexpr std::size_t kDescLength = 0;
constexpr std::size_t kDescType = 1;
constexpr std::size_t kEndpointAttributes = 3;
constexpr std::size_t kEndpointMaxPacketSize = 4;  // 16-bit little-endian
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kTransferTypeIsochronous = 1;
// Endpoints with larger packets than this select transfer mode 2.
constexpr uint32_t kFullSpeedMaxPacket = 64;

// True when the endpoint descriptor at `at` is one that can carry
// high-bandwidth transfers: packets above 64 bytes, not isochronous. Fields
// beyond `end` are never read.
bool IsHighBandwidthEndpoint(const std::vector<uint8_t>& block, std::size_t at, std::size_t end) {
  if (at + kEndpointMaxPacketSize + 2 > end) return false;
  const uint32_t max_packet = kvbytes::LittleEndian16(&block[at + kEndpointMaxPacketSize]);
  const uint8_t transfer_type = block[at + kEndpointAttributes] & kTransferTypeMask;
  return max_packet > kFullSpeedMaxPacket && transfer_type != kTransferTypeIsochronous;
}

}  // namespace

KVR7FWUpdateDevice::KVR7FWUpdateDevice(int32_t use_winusb_kind) {
  out_stream.owner = this;
  out_stream.pipe = kOutStreamPipe;
  out_stream.transfer_size = kOutStreamTransferSize;
  out_stream.streaming = false;
  reconnection_pending = false;
  removal_seen = false;
  arrival_seen = false;
  use_winusb = use_winusb_kind;
}

KVR7FWUpdateDevice::~KVR7FWUpdateDevice() { CloseDevice(); }

int KVR7FWUpdateDevice::DoOpenDevice(const AnsiString& path) {
  const int opened = KVUSB::DoOpenDevice(path);
  if (opened != kvresult::kOk) return opened;
  name = u"KVR7 " + device_path;
  if (driver_major < kMinDriverMajor) {
    DoCloseDriver();
    return kvresult::kDriverTooOld;
  }
  // A failed detection leaves its code in transfer_mode; the open stands.
  transfer_mode = DetectTransferMode();
  return kvresult::kOk;
}

int KVR7FWUpdateDevice::CloseDevice() {
  if (IsDriverOpen()) {
    StopDevice();
    // A failed stop request has closed the driver already.
    if (IsDriverOpen()) SetUsbInterface(0, 0);
  }
  const int closed = DoCloseDriver();
  transfer_mode = kTransferModeNone;
  return closed;
}

int KVR7FWUpdateDevice::StopDevice() {
  if (FW_IsAtLeast(kCombinedStopMajor, kCombinedStopMinor, kCombinedStopBuild)) {
    OutVendorRequest(kvreq::kStop, kvreq::kStopAll, 0);
  } else {
    OutVendorRequest(kvreq::kStop, kvreq::kStopValue8, 0);
    OutVendorRequest(kvreq::kStop, kvreq::kStopValue6, 0);
    OutVendorRequest(kvreq::kStop, kvreq::kStopValue0, 0);
  }
  out_stream.Stop(true);
  return kvresult::kOk;
}

int KVR7FWUpdateDevice::DetectTransferMode() {
  if (!IsDriverOpen()) return kTransferModeNone;
  if (FW_IsAtLeast(kModeRequestMajor, kModeRequestMinor, kModeRequestBuild)) {
    return DetectModeByRequest();
  }
  return DetectModeByDescriptor();
}

int KVR7FWUpdateDevice::DetectModeByRequest() {
  uint8_t reply[kvreq::kTransferModeLength] = {};
  uint32_t count = 0;
  const int result = InVendorRequest(kvreq::kQuery, kvreq::kQueryTransferMode,
                                     kvreq::kTransferModeIndex, reply, sizeof reply, &count);
  if (result < 0) return result;
  if (count < kvreq::kTransferModeLength) return kvresult::kTransferModeTooShort;
  return kvbytes::LittleEndian32(reply) != 0 ? kTransferModeHighBandwidth : kTransferModeStandard;
}

// Reads `length` bytes of the configuration descriptor block, as
// GetConfigurationDescriptor does, and tells how many the device delivered.
int KVR7FWUpdateDevice::ReadConfigurationBlock(uint8_t* buffer, uint32_t length,
                                               uint32_t* delivered) {
  *delivered = 0;
  return SendUSBCommand(IOCTL_KVUSB_GET_CONFIGURATION_DESCRIPTOR, nullptr, 0, buffer, length,
                        delivered, "GetConfigurationDescriptor failed.");
}

// Walks the configuration descriptor block for an endpoint that can carry
// high-bandwidth transfers. The walk never reads beyond the bytes the device
// delivered (nor beyond the block's total length) and ends on a descriptor
// whose length byte is 0, so a malformed or short block cannot loop or read
// past the buffer; such a block yields mode 1 unless a suitable endpoint was
// found before the fault.
int KVR7FWUpdateDevice::DetectModeByDescriptor() {
  _USB_CONFIGURATION_DESCRIPTOR header = {};
  uint32_t delivered = 0;
  int result = ReadConfigurationBlock(reinterpret_cast<uint8_t*>(&header), sizeof header, &delivered);
  if (result != kvresult::kOk) return result;
  if (delivered < sizeof header) return kTransferModeStandard;
  const std::size_t total = header.wTotalLength;
  if (total < sizeof header) return kTransferModeStandard;

  std::vector<uint8_t> block(total, 0);
  result = ReadConfigurationBlock(block.data(), static_cast<uint32_t>(total), &delivered);
  if (result != kvresult::kOk) return result;
  const std::size_t end = std::min<std::size_t>(total, delivered);

  for (std::size_t at = block[kDescLength]; at < end;) {
    const uint8_t length = block[at + kDescLength];
    if (length == 0) break;
    if (at + kDescType < end && block[at + kDescType] == kDescriptorTypeEndpoint &&
        IsHighBandwidthEndpoint(block, at, end)) {
      return kTransferModeHighBandwidth;
    }
    at += length;
  }
  return kTransferModeStandard;
}

int KVR7FWUpdateDevice::ArmDeviceTimer(uint32_t milliseconds) {
  // Tens of milliseconds, rounded up. Computed in 64 bits so that times near
  // the top of the 32-bit range still give the cap instead of wrapping.
  const uint64_t tens = (static_cast<uint64_t>(milliseconds) + 9) / 10;
  const auto index = static_cast<uint16_t>(std::min<uint64_t>(tens, kvreq::kTimerIndexMax));
  return OutVendorRequest(kvreq::kControl, kvreq::kControlTimer, index);
}

int KVR7FWUpdateDevice::QueryBoardRevision() {
  uint8_t reply[kvreq::kBoardRevisionLength] = {};
  uint32_t count = 0;
  const int result = InVendorRequest(kvreq::kQuery, kvreq::kQueryBoardRevision, 0, reply,
                                     sizeof reply, &count);
  if (result < 0) return result;
  if (count < kvreq::kBoardRevisionLength) return kBoardRevisionUnknown;
  return static_cast<int>(kvbytes::LittleEndian32(reply));
}
