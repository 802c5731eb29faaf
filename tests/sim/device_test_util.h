// Small helpers that speak to a FirmwareModel the way a host would.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/device_protocol.h"
#include "sim/firmware_model.h"

namespace sim::testing {

struct InReply {
  int result;
  std::vector<uint8_t> bytes;
};

inline InReply VendorIn(FirmwareModel& device, uint8_t request, uint16_t value, uint16_t index,
                        uint32_t length) {
  // Guard bytes: a device delivers exactly the bytes it reports, so every
  // byte past that count (within what was asked and beyond) stays as it was.
  std::vector<uint8_t> buffer(length + 16, 0xEE);
  const platform::UsbSetupPacket setup{protocol::kVendorIn, request, value, index,
                                       static_cast<uint16_t>(length)};
  const int n = device.Control(setup, buffer.data(), length);
  for (std::size_t i = n > 0 ? static_cast<std::size_t>(n) : 0; i < buffer.size(); ++i) {
    if (buffer[i] != 0xEE) return {-1000, {}};  // wrote past what it delivered
  }
  buffer.resize(n > 0 ? n : 0);
  return {n, buffer};
}

inline int VendorOut(FirmwareModel& device, uint8_t request, uint16_t value, uint16_t index,
                     std::vector<uint8_t> data = {}) {
  const platform::UsbSetupPacket setup{protocol::kVendorOut, request, value, index,
                                       static_cast<uint16_t>(data.size())};
  return device.Control(setup, data.data(), static_cast<uint32_t>(data.size()));
}

inline uint32_t Le32(const std::vector<uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Sends `body` in blocks of at most `block` bytes; returns the bytes taken.
inline uint64_t SendBody(FirmwareModel& device, const uint8_t* body, std::size_t length,
                         uint32_t block = 8192) {
  uint64_t taken = 0;
  for (std::size_t at = 0; at < length; at += block) {
    const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(block, length - at));
    const int r = device.BulkOut(protocol::kBulkOutEndpoint, body + at, n);
    if (r > 0) taken += static_cast<uint64_t>(r);
  }
  return taken;
}

}  // namespace sim::testing
