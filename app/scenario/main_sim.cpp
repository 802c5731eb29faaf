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
//   kvr7-sim ... --record FILE       also writes the session (every call
//                                    through the backend) to FILE
//   kvr7-sim --replay FILE [--command "ARGS"] [--history FILE]
//                                    plays a recorded session back through
//                                    the front end that recorded it (or the
//                                    command given) on virtual time
//
// This program links no window toolkit: a scenario, a command or a replay
// starts in a few milliseconds. For the window it becomes kvr7-sim-window
// (the same directory, the same arguments, --record included), which has
// the toolkit.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/scenario/demo_scenario.h"
#include "app/core/language.h"
#include "app/scenario/replay_front.h"
#include "app/scenario/scenario_command.h"
#include "app/scenario/scenario_runner.h"
#include "app/core/session_recording.h"
#include "app/scenario/sim_options.h"
#include "app/scenario/sim_stage.h"
#include "platform/program_beside.h"

namespace {

const char* const kTitle = "kvr7-sim";
constexpr SimOptionSet kOptionSet{/*command=*/true, /*screenshot=*/true,
                                  /*native_backend=*/false, /*session=*/true};

// What a recording of this program says of itself.
SessionRecordTarget RecordTarget(const SimOptions& options, const std::string& front,
                                 const std::string& arguments = {}) {
  return SessionRecordTarget{options.session.record,
                             SessionHeader(kTitle, "simulated", front, arguments), &std::cerr};
}

std::optional<std::filesystem::path> HistoryPath(const SimOptions& options) {
  if (options.history.empty()) return std::nullopt;
  return std::filesystem::path(options.history);
}

int RunReplayMode(const SimOptions& options) {
  ReplayRequest request;
  request.path = options.session.replay;
  if (options.has_command) request.command = options.command;
  const std::optional<std::filesystem::path> history = HistoryPath(options);
  request.run_command = [&history](const std::string& arguments, CommandHost& host) {
    return RunCommandOnHost(arguments, host, history, std::cout, std::cerr);
  };
  request.end_process_at_mismatch = true;
  return RunReplay(request, std::cout, std::cerr);
}

int RunScenarioMode(const SimOptions& options) {
  // The file is checked before anything else starts, so a bad one gets its
  // one error line and nothing else.
  sim::Scenario scenario;
  const bool loaded = options.demo ? LoadScenarioText(kDemoScenario, &scenario, std::cerr)
                                   : LoadScenarioFile(options.scenario, &scenario, std::cerr);
  if (!loaded) return kScenarioErrorStatus;
  const bool recording = !options.session.record.empty();
  if (options.has_command) {
    const SessionRecordTarget target = RecordTarget(options, "command", options.command);
    return RunScenarioCommand(scenario, options.command, HistoryPath(options), std::cout,
                              std::cerr, /*watch_bus=*/{}, recording ? &target : nullptr);
  }
  // The runner drives the window's logic itself: no window, no display.
  const SessionRecordTarget target = RecordTarget(options, "scenario");
  ScenarioRunner runner(scenario, options.trace, std::cout,
                        std::make_unique<SimStage>(scenario, recording ? &target : nullptr));
  return runner.Run();
}

}  // namespace

int main(int argc, char** argv) {
  SetLanguage(SystemLanguage());
  SimOptions options;
  if (const std::optional<int> status = ReadSimCommandLine(
          std::vector<std::string>(argv + 1, argv + argc), kOptionSet, &options))
    return *status;
  // A scenario's report and a replay are compared byte for byte with what
  // was expected or recorded: they speak German unless --language says
  // otherwise, whatever the locale. A command speaks the user's language.
  const bool scenario = !options.scenario.empty() || options.demo;
  const bool scenario_runner =
      !options.session.replay.empty() || (scenario && !options.has_command);
  if (scenario_runner && !options.language) SetLanguage(Language::kGerman);
  if (!options.session.replay.empty()) return RunReplayMode(options);
  if (!options.scenario.empty() || options.demo) return RunScenarioMode(options);
  std::string error;
  platform::ExecProgramBeside("kvr7-sim-window", argv, &error);
  std::fprintf(stderr, "%s: %s\n", kTitle, error.c_str());
  return 1;
}
