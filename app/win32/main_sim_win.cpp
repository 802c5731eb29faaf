// kvr7-sim.exe: the updater on the simulated USB bus, on Windows. The
// command line is kvr7-sim's (app/scenario/sim_options.h); a scenario prints
// exactly what kvr7-sim prints on Linux, with the same exit statuses, and so
// does a kvr7-update command run on a scenario (--command).
// Without arguments it opens the updater's window on the bus.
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
#include "app/win32/win_command_host.h"
#include "app/win32/win_program.h"
#include "app/win32/window_program.h"
#include "platform/backend.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/simulated_bus.h"
#include "platform/win/emulated/emulated_win_backend.h"
#include "sim/device_config.h"

#include <windows.h>

namespace {

const char* const kTitle = "kvr7-sim";
// kvr7-sim.exe's options beyond the scenario's: the command, the native
// backend and the session's.
constexpr SimOptionSet kOptionSet{/*command=*/true, /*screenshot=*/false,
                                  /*native_backend=*/true, /*session=*/true};

std::optional<std::filesystem::path> HistoryPath(const SimOptions& options) {
  if (options.history.empty()) return std::nullopt;
  return std::filesystem::path(std::u8string(options.history.begin(), options.history.end()));
}

// What a recording of this program says of itself.
SessionRecordTarget RecordTarget(const SimOptions& options, const std::string& front,
                                 const std::string& arguments = {}) {
  return SessionRecordTarget{options.session.record,
                             SessionHeader(kTitle, "simulated", front, arguments), &std::cerr};
}

int RunScenarioMode(const SimOptions& options) {
  const SessionOptions& session = options.session;
  // The file is checked before anything else starts, so a bad one gets its
  // one error line and nothing else.
  std::string text = kDemoScenario;
  if (!options.demo && !ReadFileUtf8Path(options.scenario, &text)) {
    std::cerr << "scenario error: cannot read file " << options.scenario << '\n';
    return kScenarioErrorStatus;
  }
  sim::Scenario scenario;
  if (!LoadScenarioText(text, &scenario, std::cerr)) return kScenarioErrorStatus;
  const bool recording = !session.record.empty();
  if (options.has_command) {
    const SessionRecordTarget target = RecordTarget(options, "command", options.command);
    const int status = RunScenarioCommand(scenario, options.command, HistoryPath(options),
                                          std::cout, std::cerr, /*watch_bus=*/{},
                                          recording ? &target : nullptr);
    std::cout.flush();
    return status;
  }
  // The runner drives the window's logic itself: no window.
  const SessionRecordTarget target = RecordTarget(options, "scenario");
  ScenarioRunner::BackendFactory factory;
  if (options.native_backend) {
    factory = [](sim::SimBus& bus, uint32_t failed_registrations,
                 uint32_t error_code) -> std::unique_ptr<platform::Backend> {
      auto backend = std::make_unique<platform::win::emulated::EmulatedWinBackend>(bus);
      backend->windows().FailRegistrations(static_cast<int>(failed_registrations), error_code);
      return backend;
    };
  }
  ScenarioRunner runner(
      scenario, options.trace, std::cout,
      std::make_unique<SimStage>(scenario, recording ? &target : nullptr, factory));
  const int status = runner.Run();
  std::cout.flush();
  return status;
}

// The window on the simulated bus in real time, with the device a newcomer
// finds plugged in: WinUSB, firmware 2.1.400, board revision 6 (the
// defaults of a simulated device). Devices are not plugged or unplugged
// from a panel here; the window reacts to what the bus does.
int RunWindowMode(bool native_backend) {
  ReleaseOwnConsole();
  if (native_backend) {
    sim::SimClock clock(sim::SimClock::RealTime);
    sim::SimBus bus(clock);
    platform::win::emulated::EmulatedWinBackend backend(bus);
    sim::DeviceConfig first;
    first.name = "a";
    bus.Add(first);
    bus.Plug(first.name);
    return RunUpdaterWindow(kTitle, backend, SW_SHOWNORMAL);
  }
  std::unique_ptr<platform::Backend> backend = platform::CreateBackend();
  sim::SimBus& bus = *sim::SimulatedBus(*backend);
  sim::DeviceConfig first;
  first.name = "a";
  bus.Add(first);
  bus.Plug(first.name);
  return RunUpdaterWindow(kTitle, *backend, SW_SHOWNORMAL);
}

}  // namespace

int main() {
#ifndef KV_CONSOLE_TWIN
  // kvr7-sim.exe is a window program; kvr7-sim.com is its console twin.
  UseParentConsoleForMissingStreams();
#endif
  UseBinaryStandardStreams();
  SetLanguage(SystemLanguage());
  SimOptions options;
  if (const std::optional<int> status =
          ReadSimCommandLine(Utf8Arguments(), kOptionSet, &options))
    return *status;
  // A scenario's report and a replay are compared byte for byte with what
  // was expected or recorded: they speak German unless --language says
  // otherwise, whatever the user's language. A command speaks the user's.
  const bool scenario = !options.scenario.empty() || options.demo;
  const bool scenario_runner =
      !options.session.replay.empty() || (scenario && !options.has_command);
  if (scenario_runner && !options.language) SetLanguage(Language::kGerman);
  if (!options.session.replay.empty()) {
    // A recorded scenario, command or window session.
    ReplayRequest request;
    request.path = options.session.replay;
    if (options.has_command) request.command = options.command;
    const std::optional<std::filesystem::path> history = HistoryPath(options);
    request.run_command = [&history](const std::string& arguments, CommandHost& host) {
      return RunCommandOnHost(arguments, host, history, std::cout, std::cerr);
    };
    request.end_process_at_mismatch = true;
    const int status = RunReplay(request, std::cout, std::cerr);
    std::cout.flush();
    return status;
  }
  if (!options.scenario.empty() || options.demo) return RunScenarioMode(options);
  return RunWindowMode(options.native_backend);
}
