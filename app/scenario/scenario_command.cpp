/*
 * Runs one command line against a simulated bus while a scenario's steps play out around it. Steps
 * before "start" run at once and move the virtual clock themselves; plugs, unplugs and closes
 * after it are set for absolute times on that clock and come due as time advances during the
 * command. RunCommandOnHost is the last stage of both the plain and the recorded path, and it
 * works on a host that its caller keeps.
 */
#include "app/scenario/scenario_command.h"

#include <memory>
#include <sstream>
#include <vector>

#include "app/cli/command_line.h"
#include "app/scenario/scenario_runner.h"
#include "app/scenario/sim_command_host.h"
#include "app/scenario/sim_stage.h"
#include "platform/record/session_recorder.h"
#include "platform/sim/sim_environment.h"

namespace {

constexpr const char* kProgramName = "kvr7-update";

// Splits at whitespace only. Quotes have no effect, so an argument cannot contain a space, and
// empty text gives no words.
std::vector<std::string> SplitArguments(const std::string& arguments) {
  std::istringstream words(arguments);
  std::vector<std::string> split;
  std::string word;
  while (words >> word) split.push_back(word);
  return split;
}

// The steps that cannot run beside a command; empty when all can.
std::string StepError(const sim::Scenario& scenario) {
  bool started = false;
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const std::string& what = scenario.steps[i].do_;
    const std::string where = "step " + std::to_string(i + 1);
    if (what == "click_update" || what == "invoke_update") {
      return where + ": " + what + " has no meaning with --command";
    }
    // Only one command runs, so there is a single point where "start" can divide the steps.
    if (what == "start") {
      if (started) return where + ": a second start has no meaning with --command";
      started = true;
    }
  }
  return std::string();
}

// A step before the command: as the scenario runner runs it, without a
// window to let messages through.
void RunBeforeCommand(const sim::Step& step, sim::SimEnvironment& environment) {
  // Idle takes exactly its own time, without the pause added after other steps.
  if (step.do_ == "idle") {
    environment.clock.Advance(step.ms);
    return;
  }
  if (step.do_ == "plug" || step.do_ == "unplug") {
    const bool plug = step.do_ == "plug";
    // A delayed plug or unplug is only queued and takes no time, so the next step begins at the
    // same moment.
    if (step.after_ms) {
      if (plug) environment.bus.PlugAfter(step.device, *step.after_ms);
      else environment.bus.UnplugAfter(step.device, *step.after_ms);
      return;
    }
    if (plug) environment.bus.Plug(step.device);
    else environment.bus.Unplug(step.device);
  }
  environment.clock.Advance(ScenarioRunner::kIdleAfterStepMs);
}

// Puts the steps after "start" on the virtual clock, from now on; the end of
// the steps ends the command's waiting.
void ScheduleAfterStart(const std::vector<sim::Step>& steps, size_t first,
                        sim::SimEnvironment& environment, SimCommandHost& host) {
  // The time at which the next step begins. With the clock at 200 and a pause of 100 ms, the steps
  // plug, idle 500, unplug after 50 and close give: plug at 200, unplug at 850, interrupt at 800
  // and the end of waiting at 900.
  uint64_t turn = environment.clock.ElapsedMs();
  for (size_t i = first; i < steps.size(); ++i) {
    const sim::Step& step = steps[i];
    if (step.do_ == "idle") {
      turn += step.ms;
      continue;
    }
    if (step.do_ == "plug" || step.do_ == "unplug") {
      const uint64_t at = turn + step.after_ms.value_or(0);
      sim::SimBus& bus = environment.bus;
      // The callback runs after this function has returned, so it holds its own copy of the name;
      // the bus belongs to the caller's environment.
      const std::string name = step.device;
      if (step.do_ == "plug") {
        environment.clock.Schedule(at, [&bus, name] { bus.Plug(name); });
      } else {
        environment.clock.Schedule(at, [&bus, name] { bus.Unplug(name); });
      }
      if (step.after_ms) continue;
    } else if (step.do_ == "close") {
      host.InterruptAt(turn);
    }
    turn += ScenarioRunner::kIdleAfterStepMs;
  }
  host.EndWaitingAt(turn);
}

}  // namespace

int RunScenarioCommand(const sim::Scenario& scenario, const std::string& arguments,
                       const std::optional<std::filesystem::path>& history, std::ostream& out,
                       std::ostream& err,
                       const std::function<void(sim::SimEnvironment&)>& watch_bus,
                       const SessionRecordTarget* record) {
  // Checked before the simulation is built, so a refused scenario runs no step.
  const std::string step_error = StepError(scenario);
  if (!step_error.empty()) {
    err << "scenario error: " << step_error << '\n';
    return kScenarioErrorStatus;
  }

  // Declared before the host and the recorder built on it, so it is destroyed after them.
  sim::SimEnvironment environment;
  for (const sim::DeviceConfig& device : scenario.devices) environment.bus.Add(device);
  if (scenario.fail_notification_registration) {
    environment.backend.FailRegistrations(ScenarioRunner::kFailedRegistrations,
                                          ScenarioRunner::kRegistrationErrorCode);
  }
  SimCommandHost host(environment);
  const std::unique_ptr<platform::record::SessionRecorder> recorder =
      RecordOver(environment.backend, record);
  if (watch_bus) watch_bus(environment);

  size_t next = 0;
  while (next < scenario.steps.size() && scenario.steps[next].do_ != "start") {
    RunBeforeCommand(scenario.steps[next], environment);
    ++next;
  }
  // Without a "start" step, next equals the step count: nothing is scheduled, and waiting ends at
  // the present time.
  ScheduleAfterStart(scenario.steps, next + 1, environment, host);
  if (!recorder) return RunCommandOnHost(arguments, host, history, out, err);
  const std::unique_ptr<CommandHost> recorded =
      RecordInterrupts(std::make_unique<BorrowedCommandHost>(host), *recorder);
  return RunCommandOnHost(arguments, *recorded, history, out, err);
}

int RunCommandOnHost(const std::string& arguments, CommandHost& host,
                     const std::optional<std::filesystem::path>& history, std::ostream& out,
                     std::ostream& err) {
  std::vector<std::string> words = SplitArguments(arguments);
  words.insert(words.begin(), kProgramName);
  std::vector<const char*> argv;
  // These pointers refer into words, which must not change from here on; the program name is
  // therefore inserted first.
  for (const std::string& word : words) argv.push_back(word.c_str());

  // An empty stream, so a command that reads input meets its end at once.
  std::istringstream no_input;
  CommandEnvironment command;
  command.out = &out;
  command.err = &err;
  command.in = &no_input;
  command.make_host = [&host] { return std::make_unique<BorrowedCommandHost>(host); };
  command.history_file = history;
  const std::optional<int> status =
      RunCommandLine(static_cast<int>(argv.size()), argv.data(), command);
  // Without a command there is no window to open here.
  if (!status) {
    err << kProgramName << ": --command needs a command\n";
    return exit_status::kUsage;
  }
  return *status;
}
