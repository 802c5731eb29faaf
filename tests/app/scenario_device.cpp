/*
 * Wraps the given keys in a minimal scenario text with one device and no steps, then has the
 * scenario loader parse it, so keys are checked and defaulted as in a scenario file.
 */
#include "scenario_device.h"

#include <gtest/gtest.h>

#include "sim/scenario.h"

sim::DeviceConfig ScenarioDevice(const std::string& name, const std::string& json) {
  sim::Scenario scenario;
  std::string error;
  const std::string file =
      R"({"devices": {")" + name + R"(": )" + json + R"(}, "steps": []})";
  if (!sim::LoadScenario(file, &scenario, &error) || scenario.devices.size() != 1) {
    // ADD_FAILURE records the failure without ending the test, so the caller carries on with a
    // default config.
    ADD_FAILURE() << "bad device " << json << ": " << error;
    return sim::DeviceConfig{};
  }
  sim::DeviceConfig config = scenario.devices.front();
  // Every device of a one-device file sits on port 1-1.
  if (json.find("\"port\"") == std::string::npos) config.port.clear();
  return config;
}
