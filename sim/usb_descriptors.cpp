/*
 * Builds the bytes of a simulated device's device, configuration and string descriptors.
 * EndpointsOf is the one source of endpoints: the configuration builder asks it for each setting
 * counted by AlternateSettingCount, then writes that setting's interface descriptor followed by
 * its endpoint descriptors. Nothing is kept between calls, so the result depends on the arguments
 * alone.
 */
#include "sim/usb_descriptors.h"

#include "sim/device_protocol.h"

namespace sim {
namespace {

constexpr uint8_t kDeviceDescriptorSize = 18;
constexpr uint8_t kConfigHeaderSize = 9;
constexpr uint8_t kInterfaceDescriptorSize = 9;
constexpr uint8_t kEndpointDescriptorSize = 7;
constexpr uint8_t kVendorSpecificClass = 0xFF;
constexpr uint8_t kControlMaxPacketSize = 64;
constexpr uint8_t kManufacturerString = 1;
constexpr uint8_t kProductString = 2;
constexpr uint16_t kLanguageEnglishUs = 0x0409;

// USB sends 16-bit fields low byte first, so 0x0409 goes out as 09 04.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// `endpoints` must equal the number of AppendEndpoint calls that follow, because a host reads it
// to know what belongs to this setting. The 0 before `setting` is the interface number, the same
// for both settings.
void AppendInterface(std::vector<uint8_t>& out, uint8_t setting, uint8_t endpoints) {
  out.insert(out.end(), {kInterfaceDescriptorSize, protocol::kDescriptorInterface, 0,
                         setting, endpoints, kVendorSpecificClass, 0, 0, 0});
}

void AppendEndpoint(std::vector<uint8_t>& out, const EndpointInfo& ep) {
  out.insert(out.end(), {kEndpointDescriptorSize, protocol::kDescriptorEndpoint,
                         ep.address, ep.attributes});
  Put16(out, ep.max_packet_size);
  out.push_back(ep.interval);
}

}  // namespace

uint8_t AlternateSettingCount(const DeviceConfig& config) {
  return config.iso_alt_setting ? 2 : 1;
}

std::vector<EndpointInfo> EndpointsOf(const DeviceConfig& config, uint8_t setting) {
  if (setting == 0) {
    return {{protocol::kBulkInEndpoint, kTransferBulk, config.max_packet_size, 0},
            {protocol::kBulkOutEndpoint, kTransferBulk, config.max_packet_size, 0}};
  }
  // This condition has to agree with AlternateSettingCount, or the configuration descriptor would
  // list a setting without endpoints.
  if (setting == 1 && config.iso_alt_setting) {
    return {{protocol::kBulkInEndpoint, kTransferBulk, protocol::kAltBulkMaxPacketSize, 0},
            {protocol::kBulkOutEndpoint, kTransferBulk, protocol::kAltBulkMaxPacketSize, 0},
            {protocol::kIsoInEndpoint, kTransferIsochronous, protocol::kIsoMaxPacketSize, 1}};
  }
  return {};
}

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceConfig& config) {
  std::vector<uint8_t> d{kDeviceDescriptorSize, protocol::kDescriptorDevice};
  Put16(d, 0x0200);  // bcdUSB
  d.insert(d.end(), {kVendorSpecificClass, 0, 0, kControlMaxPacketSize});
  Put16(d, config.id_vendor);
  Put16(d, config.id_product);
  Put16(d, config.bcd_device);
  // The third value is the serial number's string index, where 0 means there is none; the last is
  // the number of configurations.
  d.insert(d.end(), {kManufacturerString, kProductString, 0, 1});
  return d;
}

std::vector<uint8_t> BuildConfigurationDescriptor(const DeviceConfig& config) {
  // Bytes 2 and 3 hold the total length and stay 0 until everything is appended. The current is
  // given in units of 2 mA.
  std::vector<uint8_t> d{kConfigHeaderSize, protocol::kDescriptorConfiguration, 0, 0,
                         1 /*interfaces*/, 1 /*configuration value*/, 0,
                         0x80 /*bus powered*/, 50 /*100 mA*/};
  for (uint8_t setting = 0; setting < AlternateSettingCount(config); ++setting) {
    const auto endpoints = EndpointsOf(config, setting);
    AppendInterface(d, setting, static_cast<uint8_t>(endpoints.size()));
    for (const auto& ep : endpoints) AppendEndpoint(d, ep);
  }
  // The total covers the header and all that follows: 9 + 9 + 2 * 7 = 32 with setting 0 alone, and
  // 32 + 9 + 3 * 7 = 62 with setting 1.
  d[2] = static_cast<uint8_t>(d.size());
  d[3] = static_cast<uint8_t>(d.size() >> 8);
  return d;
}

std::vector<uint8_t> BuildStringDescriptor(const DeviceConfig&, uint8_t index) {
  std::string text;
  if (index == 0) {
    std::vector<uint8_t> d{4, protocol::kDescriptorString};
    Put16(d, kLanguageEnglishUs);
    return d;
  }
  if (index == kManufacturerString) text = "Kalvoro";
  else if (index == kProductString) text = "KVR7";
  else return {};
  // The length is a single byte: "KVR7" gives 2 + 2 * 4 = 10, and a text over 126 characters would
  // wrap.
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), protocol::kDescriptorString};
  // Each character becomes one UTF-16 unit; the cast keeps a negative char from being
  // sign-extended into the high byte.
  for (char c : text) Put16(d, static_cast<uint8_t>(c));
  return d;
}

}  // namespace sim
