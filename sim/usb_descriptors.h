// The standard USB descriptors of a simulated device, built from its
// configuration: one configuration, interface 0 with setting 0 (bulk IN and
// bulk OUT) and, optionally, setting 1 (64-byte bulk endpoints and an
// isochronous IN endpoint).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device_config.h"

namespace sim {

struct EndpointInfo {
  uint8_t address = 0;       // bit 7 set for IN
  uint8_t attributes = 0;    // bits 0-1: transfer type (1 iso, 2 bulk, 3 interrupt)
  uint16_t max_packet_size = 0;
  uint8_t interval = 0;

  bool IsIn() const { return (address & 0x80) != 0; }
  uint8_t TransferType() const { return attributes & 0x03; }
};

constexpr uint8_t kTransferIsochronous = 1;
constexpr uint8_t kTransferBulk = 2;

// Number of alternate settings of interface 0.
uint8_t AlternateSettingCount(const DeviceConfig& config);
// Endpoints of interface 0 in `setting`, in descriptor order (empty when the
// setting does not exist).
std::vector<EndpointInfo> EndpointsOf(const DeviceConfig& config, uint8_t setting);
std::vector<uint8_t> BuildDeviceDescriptor(const DeviceConfig& config);
std::vector<uint8_t> BuildConfigurationDescriptor(const DeviceConfig& config);
// String descriptor `index` (0 = language list); empty when there is none.
std::vector<uint8_t> BuildStringDescriptor(const DeviceConfig& config, uint8_t index);

}  // namespace sim
