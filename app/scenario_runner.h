// Runs a scenario on the simulated bus and on virtual time: creates the
// simulated devices, performs the steps with the window's real logic (the
// updater core, shown on a recording view; no window toolkit is needed) and
// prints the report of each step. The runner's idle turns are the top-level
// message loop: they advance virtual time in slices and let the core handle
// what is queued after each slice.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/recording_view.h"
#include "app/scenario_printer.h"
#include "sim/scenario.h"

namespace sim {
struct SimEnvironment;
}
class UpdaterCore;

class ScenarioRunner {
 public:
  // Virtual time of one idle slice and of the idle after each step, in ms.
  static constexpr uint32_t kIdleSliceMs = 10;
  static constexpr uint32_t kIdleAfterStepMs = 100;
  // Registration failure a scenario asks for: the first class, error 5.
  static constexpr uint32_t kFailedRegistrations = 1;
  static constexpr uint32_t kRegistrationErrorCode = 5;

  ScenarioRunner(const sim::Scenario& scenario, bool trace, std::ostream& out);
  ~ScenarioRunner();

  // Runs every step. 0 when the scenario ran to its end; 1 when an
  // exception ended it (shown as a box in the step's report).
  int Run();

  // Caption of the exception display in the runner.
  static constexpr const char* kTitle = "kvr7-sim";

 private:
  bool RunStep(const sim::Step& step);
  void Start();
  void Close();
  void ClickUpdate(bool as_user);
  void Idle(uint32_t milliseconds);
  void TopLevelTurn();
  void Report(int number, const std::string& do_word);

  const sim::Scenario& scenario_;
  ScenarioPrinter printer_;
  std::unique_ptr<sim::SimEnvironment> env_;
  std::unique_ptr<RecordingView> view_;
  std::unique_ptr<UpdaterCore> core_;
  std::vector<std::string> boxes_;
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
