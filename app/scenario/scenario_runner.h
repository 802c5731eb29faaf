// Runs a scenario on the simulated bus and on virtual time: creates the
// simulated devices, performs the steps with the window's real logic (the
// updater core, shown on a recording view; no window toolkit is needed) and
// prints the report of each step. The runner's idle turns are the top-level
// message loop: they advance virtual time in slices and let the core handle
// what is queued after each slice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/recording_view.h"
#include "app/scenario/scenario_printer.h"
#include "sim/scenario.h"

class UpdaterCore;
namespace platform {
class Backend;
}
namespace sim {
class SimBus;
}

// What a scenario's steps act on and the clock they run on: the simulated
// bus (SimStage) or a recorded session played back (ReplayStage). Made
// before the run; its backend is installed while it exists.
class ScenarioStage {
 public:
  virtual ~ScenarioStage() = default;
  // Each step as it begins (a recording keeps it).
  virtual void StepBegins(const sim::Step& step) { (void)step; }
  virtual void Plug(const std::string& device, std::optional<uint32_t> after_ms) = 0;
  virtual void Unplug(const std::string& device, std::optional<uint32_t> after_ms) = 0;
  // Moves time on by `ms`; what falls due is queued for the UI thread.
  virtual void Advance(uint32_t ms) = 0;
  virtual uint64_t ElapsedMs() const = 0;
  // The device-side trace since the last call (none in a replay).
  virtual std::vector<std::string> TakeTrace() = 0;
};

class ScenarioRunner {
 public:
  // Virtual time of one idle slice and of the idle after each step, in ms.
  static constexpr uint32_t kIdleSliceMs = 10;
  static constexpr uint32_t kIdleAfterStepMs = 100;
  // Registration failure a scenario asks for: the first class, error 5.
  static constexpr uint32_t kFailedRegistrations = 1;
  static constexpr uint32_t kRegistrationErrorCode = 5;

  // On the simulated bus, made at Run() from the scenario's devices.
  ScenarioRunner(const sim::Scenario& scenario, bool trace, std::ostream& out);
  // On `stage`, made by the caller.
  ScenarioRunner(const sim::Scenario& scenario, bool trace, std::ostream& out,
                 std::unique_ptr<ScenarioStage> stage);
  ~ScenarioRunner();

  // Runs every step. 0 when the scenario ran to its end; 1 when an
  // exception ended it (shown as a box in the step's report).
  int Run();

  // Caption of the exception display in the runner.
  static constexpr const char* kTitle = "kvr7-sim";

  // Sees each line the log gains (`completed` false) and each completion of
  // its last line (true) at the moment the core writes it, with the step's
  // number and the device trace of that step up to that moment. The reports
  // are unchanged. It lets a check see lines that a later device check
  // clears before the step's report, and what the devices saw before them.
  using LogObserver =
      std::function<void(int step, const UnicodeString& line, bool completed,
                         const std::vector<std::string>& step_trace)>;
  // Set before Run().
  void SetLogObserver(LogObserver observer) { observer_ = std::move(observer); }

  // Makes the backend the run installs over the simulated bus instead of
  // the bus's own (the Windows backend over its emulated system calls);
  // with a registration failure to fake when the scenario asks for one.
  // Set before Run(); used by the stage made at Run().
  using BackendFactory = std::function<std::unique_ptr<platform::Backend>(
      sim::SimBus& bus, uint32_t failed_registrations, uint32_t error_code)>;
  void SetBackendFactory(BackendFactory factory) { backend_factory_ = std::move(factory); }

 private:
  bool RunStep(const sim::Step& step);
  void Start();
  void Close();
  void ClickUpdate(bool as_user);
  void Idle(uint32_t milliseconds);
  void TopLevelTurn();
  void Report(int number, const std::string& do_word);
  void ObserveLogLine(const UnicodeString& line, bool completed);

  const sim::Scenario& scenario_;
  ScenarioPrinter printer_;
  std::unique_ptr<ScenarioStage> stage_;
  BackendFactory backend_factory_;
  std::unique_ptr<RecordingView> view_;
  std::unique_ptr<UpdaterCore> core_;
  std::vector<std::string> boxes_;
  LogObserver observer_;
  int step_number_ = 0;
  // The running step's trace taken from the bus before its report.
  std::vector<std::string> step_trace_;
};

// Process status of a scenario file that is not valid; nothing has run.
constexpr int kScenarioErrorStatus = 2;

// Reads and checks a scenario. False, with the one "scenario error: " line
// written to `err`, when the text or file is not a valid scenario.
bool LoadScenarioText(const std::string& json_text, sim::Scenario* scenario,
                      std::ostream& err);
bool LoadScenarioFile(const std::string& path, sim::Scenario* scenario, std::ostream& err);

// Loads and runs a scenario with `out` as standard output. Returns the
// process status: 0, 1 (an exception ended the run) or 2 (not a valid
// scenario).
int RunScenarioText(const std::string& json_text, bool trace, std::ostream& out,
                    std::ostream& err);
