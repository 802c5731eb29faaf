// The scenario file loader: any text as a scenario file. A file is either
// loaded or refused with one line saying what is wrong and where; a loaded
// file's devices can be built and answer their descriptors, and every
// returns_as patch the loader accepted applies without failing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "sim/firmware_model.h"
#include "sim/scenario.h"

namespace {

constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint16_t kDeviceDescriptor = 0x0100;
constexpr uint16_t kConfigurationDescriptor = 0x0200;

bool OneLine(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

void Descriptors(const sim::DeviceConfig& config) {
  sim::FirmwareModel device(config);
  for (const uint16_t value : {kDeviceDescriptor, kConfigurationDescriptor}) {
    uint8_t buffer[512];
    const platform::UsbSetupPacket setup{kStandardIn, kGetDescriptor, value, 0, sizeof buffer};
    const int n = device.Control(setup, buffer, sizeof buffer);
    KVFUZZ_CHECK(n <= static_cast<int>(sizeof buffer), "a descriptor longer than asked");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sim::Scenario scenario;
  std::string error;
  if (!sim::LoadScenario(text, &scenario, &error)) {
    KVFUZZ_CHECK(!error.empty(), "a file refused without a reason");
    KVFUZZ_CHECK(OneLine(error), "a refusal of more than one line");
    return 0;
  }
  KVFUZZ_CHECK(error.empty(), "a loaded file with an error text");
  for (const sim::Step& step : scenario.steps) {
    if (step.device.empty()) continue;
    bool known = false;
    for (const sim::DeviceConfig& device : scenario.devices) known |= device.name == step.device;
    KVFUZZ_CHECK(known, "a step names a device the file does not define");
  }
  for (const sim::DeviceConfig& device : scenario.devices) {
    Descriptors(device);
    if (device.returns_as) {
      sim::DeviceConfig returned = device;
      device.returns_as(returned);  // a loaded patch cannot fail any more
      Descriptors(returned);
    }
  }
  return 0;
}
