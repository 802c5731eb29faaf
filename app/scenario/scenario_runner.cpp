/*
 * Plays the steps in order: each acts on the stage or the updater core, may be followed by a
 * stretch of virtual time, and is closed by a report. What happens in between is collected until
 * then: message boxes reach boxes_ through the installed sink, and trace lines drained early for
 * the observer wait in step_trace_. The core writes to the view it was built on, so Start() makes
 * the view first and the core is destroyed before it.
 */
#include "app/scenario/scenario_runner.h"

#include <fstream>
#include <iterator>

#include "app/core/program_entry.h"
#include "app/scenario/sim_stage.h"
#include "app/core/updater_core.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/strings.h"

namespace {

// Bound on top-level dispatch rounds within one slice: every round handles
// at least one message, and messages only come from bus events.
constexpr int kMaxDispatchRounds = 1000;

// A recording view that also hands each new or completed log line to the
// runner's observer.
class ObservedView : public RecordingView {
 public:
  using Sink = std::function<void(const UnicodeString& line, bool completed)>;
  explicit ObservedView(Sink sink) : sink_(std::move(sink)) {}
  void LogLineAdded(const UnicodeString& line) override {
    RecordingView::LogLineAdded(line);
    sink_(line, false);
  }
  void LogLastLineReplaced(const UnicodeString& line) override {
    RecordingView::LogLastLineReplaced(line);
    sink_(line, true);
  }

 private:
  Sink sink_;
};

}  // namespace

ScenarioRunner::ScenarioRunner(const sim::Scenario& scenario, bool trace, std::ostream& out)
    : scenario_(scenario), printer_(out, trace) {}

ScenarioRunner::ScenarioRunner(const sim::Scenario& scenario, bool trace, std::ostream& out,
                               std::unique_ptr<ScenarioStage> stage)
    : scenario_(scenario), printer_(out, trace), stage_(std::move(stage)) {}

ScenarioRunner::~ScenarioRunner() {
  // The core goes first, while the sink can still take a box it shows; the sink captures this
  // runner, so it must be gone before the runner is.
  core_.reset();
  platform::SetMessageBoxSink({});
}

int ScenarioRunner::Run() {
  if (!stage_) stage_ = std::make_unique<SimStage>(scenario_, nullptr, backend_factory_);
  platform::SetMessageBoxSink([this](const UnicodeString& text, const UnicodeString& caption,
                                     uint32_t) {
    boxes_.push_back(
        ScenarioPrinter::BoxLine(platform::Narrow(caption), platform::Narrow(text)));
    // Answering OK at once keeps a box from blocking the run; its text shows up in the step's
    // report.
    return platform::IDOK;
  });

  int number = 0;
  for (const sim::Step& step : scenario_.steps) {
    ++number;
    step_number_ = number;
    const bool ended_by_exception = !RunStep(step);
    // The report comes before the core is dropped, so a step ended by an exception still shows its
    // log and button state.
    Report(number, step.do_);
    if (ended_by_exception) {
      core_.reset();
      return 1;
    }
  }
  core_.reset();
  return 0;
}

// False when an exception escaped the step; it has been shown.
bool ScenarioRunner::RunStep(const sim::Step& step) {
  try {
    stage_->StepBegins(step);
    bool idle_after = true;
    if (step.do_ == "start") {
      Start();
    } else if (step.do_ == "plug" || step.do_ == "unplug") {
      if (step.do_ == "plug") stage_->Plug(step.device, step.after_ms);
      else stage_->Unplug(step.device, step.after_ms);
      // A plug or unplug with after_ms, even 0, takes no virtual time itself: after a plug with
      // after_ms 500 the next step begins at once, and the device arrives as later steps move the
      // clock.
      idle_after = !step.after_ms;
    } else if (step.do_ == "idle") {
      Idle(step.ms);
      idle_after = false;
    } else if (step.do_ == "click_update") {
      ClickUpdate(/*as_user=*/true);
    } else if (step.do_ == "invoke_update") {
      ClickUpdate(/*as_user=*/false);
    } else if (step.do_ == "close") {
      Close();
    }
    if (idle_after) Idle(kIdleAfterStepMs);
    return true;
  } catch (...) {
    ShowException(kTitle, std::current_exception());
    return false;
  }
}

void ScenarioRunner::Start() {
  // A second start while the core lives changes nothing; after a close it builds a new view and
  // core.
  if (core_) return;
  if (observer_) {
    view_ = std::make_unique<ObservedView>(
        [this](const UnicodeString& line, bool completed) { ObserveLogLine(line, completed); });
  } else {
    view_ = std::make_unique<RecordingView>();
  }
  core_ = std::make_unique<UpdaterCore>(*view_);
}

void ScenarioRunner::Close() { core_.reset(); }

// As a user: a disabled button ignores the click. Directly: the handler runs
// whatever the button's state.
void ScenarioRunner::ClickUpdate(bool as_user) {
  if (!core_) return;
  if (as_user && !view_->update_enabled) return;
  core_->Button_UpdateFWClick();
}

void ScenarioRunner::Idle(uint32_t milliseconds) {
  uint32_t remaining = milliseconds;
  while (remaining > 0) {
    // 25 ms runs as slices of 10, 10 and 5, each followed by a dispatch turn; 0 ms does not even
    // dispatch.
    const uint32_t slice = remaining < kIdleSliceMs ? remaining : kIdleSliceMs;
    stage_->Advance(slice);
    remaining -= slice;
    TopLevelTurn();
  }
}

void ScenarioRunner::TopLevelTurn() {
  platform::MessageQueue& queue = platform::MessageQueue::Instance();
  // Handlers can leave new messages behind, so rounds repeat until the queue is empty; at the
  // bound the rest stays queued for the next slice.
  for (int round = 0; round < kMaxDispatchRounds && queue.HasPending(); ++round) {
    queue.DispatchPending();
  }
}

void ScenarioRunner::Report(int number, const std::string& do_word) {
  StepReport report;
  report.number = number;
  report.do_word = do_word;
  // Lines already drained for the observer come first, then what the stage gathered since, which
  // keeps the trace in order and complete.
  report.trace = std::move(step_trace_);
  step_trace_.clear();
  for (std::string& line : stage_->TakeTrace()) report.trace.push_back(std::move(line));
  report.boxes.swap(boxes_);
  // Without a core the log stays empty and the three flags stay false.
  if (core_) {
    report.log = core_->LogLines();
    report.button_enabled = view_->update_enabled;
    report.device_connected = core_->HasDevice();
    report.update_running = core_->IsUpdateRunning();
  }
  report.virtual_ms = stage_->ElapsedMs();
  printer_.Print(report);
}

void ScenarioRunner::ObserveLogLine(const UnicodeString& line, bool completed) {
  // Taking the trace empties it at the stage, so the lines are kept in step_trace_ for the report
  // as well.
  for (std::string& traced : stage_->TakeTrace()) step_trace_.push_back(std::move(traced));
  observer_(step_number_, line, completed, step_trace_);
}

bool LoadScenarioText(const std::string& json_text, sim::Scenario* scenario,
                      std::ostream& err) {
  std::string error;
  if (sim::LoadScenario(json_text, scenario, &error)) return true;
  err << "scenario error: " << error << '\n';
  return false;
}

bool LoadScenarioFile(const std::string& path, sim::Scenario* scenario, std::ostream& err) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    err << "scenario error: cannot read file " << path << '\n';
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(file)),
                         std::istreambuf_iterator<char>());
  return LoadScenarioText(text, scenario, err);
}

int RunScenarioText(const std::string& json_text, bool trace, std::ostream& out,
                    std::ostream& err) {
  sim::Scenario scenario;
  if (!LoadScenarioText(json_text, &scenario, err)) return kScenarioErrorStatus;
  // The runner keeps a reference to the scenario, so the scenario must outlive it.
  ScenarioRunner runner(scenario, trace, out);
  return runner.Run();
}
