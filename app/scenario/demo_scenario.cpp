/*
 * Scenario JSON compiled in as text; its steps refer to the device by its key, a.
 */
#include "app/scenario/demo_scenario.h"

const char* const kDemoScenario = R"json({
  "devices": {
    "a": { "class": "winusb", "firmware": "2.1.400", "board_revision": 6 }
  },
  "steps": [
    { "do": "plug", "device": "a" },
    { "do": "start" },
    { "do": "click_update" },
    { "do": "unplug", "device": "a" }
  ]
}
)json";
