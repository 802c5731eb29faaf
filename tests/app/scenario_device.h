// A simulated device described by the keys of a scenario file's device
// entry, e.g. ScenarioDevice("a", R"({"class": "legacy", "firmware": "2.2.512"})").
// Unless the keys name a port, the bus gives each device its own.
#pragma once

#include <string>

#include "sim/device_config.h"

sim::DeviceConfig ScenarioDevice(const std::string& name, const std::string& json = "{}");
