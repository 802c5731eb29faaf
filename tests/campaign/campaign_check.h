// Runs one scenario through the scenario runner, in this process, and checks
// what must hold after any scenario, whatever faults it carries:
// - the run ends with status 0 and no exception (no box but the
//   registration failure a scenario asks for);
// - every report is well formed; no step ends with an update running;
// - every log line, also one a later check cleared before the report, is one
//   of the system's texts;
// - a log that ends in a failure or a refusal goes with no device held and
//   the button disabled; a suitable device is held with the button enabled;
// - no false success: the invitation to connect the next device only after
//   the device took the whole header and body, the swap finish and the
//   start, came back and reports the carried release (judged from what the
//   devices saw, the trace, not from the log);
// - every device object made during the run is destroyed by its end.
#pragma once

#include <string>
#include <vector>

#include "app/scenario/scenario_runner.h"

namespace campaign {

// A line the log gained or completed while the scenario ran.
struct LogEvent {
  int step = 0;
  std::string line;
  bool completed = false;
  // For the invitation only: the device trace of the step up to the line.
  std::vector<std::string> step_trace;
};

struct ScenarioRun {
  int status = 0;
  std::string out;          // the runner's report, traced
  std::string err;          // the runner's error stream
  std::string diagnostics;  // what the device objects wrote to standard error
  std::vector<LogEvent> events;
};

// Through the simulated backend, or through the backend `backend` makes
// (see ScenarioRunner::SetBackendFactory).
ScenarioRun RunScenario(const std::string& json_text,
                        const ScenarioRunner::BackendFactory& backend = {});

// What went wrong; empty when every check holds.
std::vector<std::string> CheckRun(const std::string& json_text, const ScenarioRun& run);

}  // namespace campaign
