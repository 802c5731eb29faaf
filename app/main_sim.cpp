// kvr7-sim: the updater on the simulated USB bus.
//
//   kvr7-sim                         real time, one simulated WinUSB device
//                                    (firmware 2.1.400, board revision 6)
//                                    plugged in, and the simulator panel
//   kvr7-sim --scenario FILE [--trace]
//                                    runs the scenario on virtual time,
//                                    without a window, and prints its report
//   kvr7-sim --scenario FILE --command "ARGS" [--history FILE]
//                                    runs a kvr7-update command (list,
//                                    check, update, watch, history) on the
//                                    scenario's bus and timeline and prints
//                                    what kvr7-update prints
//   kvr7-sim --demo [--trace]        the built-in scenario: check, update,
//                                    unplug
//   kvr7-sim --screenshot FILE       real time; saves a picture of the
//                                    window after its first check and ends
//
// This program links no window toolkit: a scenario or a command starts in
// a few milliseconds. For the window it becomes kvr7-sim-window (the same
// directory, the same arguments), which has the toolkit.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/demo_scenario.h"
#include "app/scenario_command.h"
#include "app/scenario_runner.h"
#include "app/sim_options.h"
#include "platform/program_beside.h"

namespace {

constexpr SimOptionSet kOptionSet{/*command=*/true, /*screenshot=*/true};

int RunScenarioMode(const SimOptions& options) {
  // The file is checked before anything else starts, so a bad one gets its
  // one error line and nothing else.
  sim::Scenario scenario;
  const bool loaded = options.demo ? LoadScenarioText(kDemoScenario, &scenario, std::cerr)
                                   : LoadScenarioFile(options.scenario, &scenario, std::cerr);
  if (!loaded) return kScenarioErrorStatus;
  if (options.has_command) {
    std::optional<std::filesystem::path> history;
    if (!options.history.empty()) history = options.history;
    return RunScenarioCommand(scenario, options.command, history, std::cout, std::cerr);
  }
  // The runner drives the window's logic itself: no window, no display.
  ScenarioRunner runner(scenario, options.trace, std::cout);
  return runner.Run();
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  if (const std::optional<int> status = ReadSimCommandLine(
          std::vector<std::string>(argv + 1, argv + argc), kOptionSet, &options))
    return *status;
  if (!options.scenario.empty() || options.demo) return RunScenarioMode(options);
  std::string error;
  platform::ExecProgramBeside("kvr7-sim-window", argv, &error);
  std::fprintf(stderr, "kvr7-sim: %s\n", error.c_str());
  return 1;
}
