// Scenario files: the simulated devices and the steps a scenario run
// performs. Loading validates everything before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_config.h"

namespace sim {

struct Step {
  std::string do_;     // start, plug, unplug, idle, click_update, invoke_update, close
  std::string device;  // plug / unplug
  std::optional<uint32_t> after_ms;  // plug / unplug: schedule on virtual time
  uint32_t ms = 100;   // idle
};

struct Scenario {
  std::vector<DeviceConfig> devices;  // in file order; `name` is the entry's key
  std::vector<Step> steps;
  bool fail_notification_registration = false;
};

// Parses and validates a scenario file. On failure returns false and sets
// `error` to what is wrong and where (the text after "scenario error: ");
// `out` is then unspecified.
bool LoadScenario(const std::string& json_text, Scenario* out, std::string* error);
// The same for a file; an unreadable file is an error naming it.
bool LoadScenarioFile(const std::string& path, Scenario* out, std::string* error);

}  // namespace sim
