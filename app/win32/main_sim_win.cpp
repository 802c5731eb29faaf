// kvr7-sim.exe: the updater on the simulated USB bus, on Windows. The
// command line is kvr7-sim's (app/win32/sim_options.h); a scenario prints
// exactly what kvr7-sim prints on Linux, with the same exit statuses.
#include <cstdio>
#include <iostream>
#include <string>

#include "app/demo_scenario.h"
#include "app/scenario_runner.h"
#include "app/win32/sim_options.h"
#include "app/win32/win_program.h"

namespace {

int RunScenarioMode(const SimOptions& options) {
  // The file is checked before anything else starts, so a bad one gets its
  // one error line and nothing else.
  std::string text = kDemoScenario;
  if (!options.demo && !ReadFileUtf8Path(options.scenario, &text)) {
    std::cerr << "scenario error: cannot read file " << options.scenario << '\n';
    return kScenarioErrorStatus;
  }
  sim::Scenario scenario;
  if (!LoadScenarioText(text, &scenario, std::cerr)) return kScenarioErrorStatus;
  // The runner drives the window's logic itself: no window.
  ScenarioRunner runner(scenario, options.trace, std::cout);
  const int status = runner.Run();
  std::cout.flush();
  return status;
}

}  // namespace

int main() {
  UseBinaryStandardStreams();
  SimOptions options;
  std::string error;
  if (!ParseSimOptions(Utf8Arguments(), &options, &error)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), SimUsage());
    return kSimUsageStatus;
  }
  if (options.help) {
    std::fputs(SimUsage(), stdout);
    return 0;
  }
  if (!options.scenario.empty() || options.demo) return RunScenarioMode(options);
  std::fprintf(stderr, "kvr7-sim: the window is not built yet; use --scenario FILE.\n");
  return kSimUsageStatus;
}
