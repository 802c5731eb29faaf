#include "app/scenario/replay_front.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "app/cli/command_host.h"
#include "app/scenario/scenario_runner.h"
#include "platform/backend.h"
#include "platform/message_queue.h"
#include "platform/record/replay_backend.h"

namespace {

using platform::record::Entry;
using platform::record::ReplayBackend;

// A replayed session as a scenario's stage: plugs and unplugs are in the
// recording already, time is the replay's.
class ReplayStage : public ScenarioStage {
 public:
  explicit ReplayStage(ReplayBackend& backend) : backend_(backend) {}
  void Plug(const std::string&, std::optional<uint32_t>) override {}
  void Unplug(const std::string&, std::optional<uint32_t>) override {}
  void Advance(uint32_t ms) override { backend_.Advance(ms); }
  uint64_t ElapsedMs() const override { return backend_.ElapsedMs(); }
  std::vector<std::string> TakeTrace() override { return {}; }

 private:
  ReplayBackend& backend_;
};

// The command line's host on a replay: the top-level wait moves the
// replay's time in slices, so recorded device changes arrive while a
// command waits. The interrupt comes where the recording has it (its
// "close" step, once its time has come); a recording without one ends
// waiting as Ctrl+C would once its time reaches the recording's end.
class ReplayCommandHost : public CommandHost {
 public:
  static constexpr uint32_t kSliceMs = 10;
  explicit ReplayCommandHost(ReplayBackend& backend) : backend_(backend) {}

  void WaitForNotifications(uint32_t timeout_ms) override {
    const platform::MessageQueue& queue = platform::MessageQueue::Instance();
    uint32_t waited = 0;
    while (waited < timeout_ms && !queue.HasPending() && !Interrupted()) {
      if (backend_.ElapsedMs() >= backend_.EndTick()) {
        interrupted_ = true;
        return;
      }
      const uint32_t slice = std::min(kSliceMs, timeout_ms - waited);
      backend_.Advance(slice);
      waited += slice;
    }
  }
  bool Interrupted() const override {
    if (!interrupted_ && backend_.TakeStep("close")) interrupted_ = true;
    return interrupted_;
  }
  // 2025-01-15T10:00:00Z, when the replay began, plus its time.
  TimePoint Now() const override {
    using namespace std::chrono;
    const sys_days start_day = year{2025} / January / 15;
    return TimePoint(start_day + hours(10) + milliseconds(backend_.ElapsedMs()));
  }

 private:
  ReplayBackend& backend_;
  mutable bool interrupted_ = false;
};

sim::Step StepOf(const Entry& entry) {
  sim::Step step;
  step.do_ = entry.step;
  step.device = entry.device;
  if (entry.step_ms) step.ms = static_cast<uint32_t>(*entry.step_ms);
  if (entry.after_ms) step.after_ms = static_cast<uint32_t>(*entry.after_ms);
  return step;
}

// A scenario's steps as recorded.
sim::Scenario RecordedScenario(const std::vector<Entry>& entries) {
  sim::Scenario scenario;
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::Kind::kStep) scenario.steps.push_back(StepOf(entry));
  }
  return scenario;
}

// A window session's actions as steps at their recorded times: each is
// preceded by the idle that brings the runner to its tick (every step but
// idle is followed by the runner's own 100 ms), and the window closes at
// the end of the recording.
sim::Scenario WindowScenario(const std::vector<Entry>& entries, uint64_t end_tick) {
  sim::Scenario scenario;
  uint64_t at = 0;
  auto idle_until = [&](uint64_t tick) {
    if (tick <= at) return;
    sim::Step idle;
    idle.do_ = "idle";
    idle.ms = static_cast<uint32_t>(std::min<uint64_t>(tick - at, UINT32_MAX));
    scenario.steps.push_back(idle);
    at = tick;
  };
  bool closed = false;
  for (const Entry& entry : entries) {
    if (entry.kind != Entry::Kind::kStep) continue;
    idle_until(entry.tick);
    scenario.steps.push_back(StepOf(entry));
    at += ScenarioRunner::kIdleAfterStepMs;
    closed = entry.step == "close";
  }
  if (!closed) {
    idle_until(end_tick);
    sim::Step close;
    close.do_ = "close";
    scenario.steps.push_back(close);
  }
  return scenario;
}

}  // namespace

bool LoadSessionFile(const std::string& path, platform::record::Session* session,
                     std::ostream& err) {
  std::ifstream file(std::filesystem::path(std::u8string(
                         reinterpret_cast<const char8_t*>(path.data()), path.size())),
                     std::ios::binary);
  if (!file) {
    err << "session error: cannot read file " << path << '\n';
    return false;
  }
  // At most one byte more than a session may have: the reader refuses it.
  std::string text;
  char chunk[64 * 1024];
  while (text.size() <= platform::record::kMaxSessionBytes &&
         file.read(chunk, sizeof chunk).gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(file.gcount()));
  }
  std::string error;
  if (platform::record::ParseSession(text, session, &error)) return true;
  err << "session error: " << path << ": " << error << '\n';
  return false;
}

int RunReplay(const ReplayRequest& request, std::ostream& out, std::ostream& err) {
  platform::record::Session session;
  if (!LoadSessionFile(request.path, &session, err)) return kSessionErrorStatus;

  ReplayBackend backend(std::move(session));
  if (request.end_process_at_mismatch) {
    backend.SetMismatchHandler([&out, &err](const ReplayBackend::Mismatch& mismatch) {
      out.flush();
      err << mismatch.Message() << '\n';
      err.flush();
      std::fflush(nullptr);
      std::_Exit(kReplayMismatchStatus);
    });
  }
  int status = 0;
  {
    platform::InstalledBackend installed(backend);
    const platform::record::Header& header = backend.header();
    if (request.command || header.front == "command") {
      if (!request.run_command) {
        err << "session error: this program does not replay commands\n";
        return kSessionErrorStatus;
      }
      ReplayCommandHost host(backend);
      status = request.run_command(request.command.value_or(header.arguments), host);
    } else {
      const sim::Scenario scenario = header.front == "window"
                                         ? WindowScenario(backend.entries(), backend.EndTick())
                                         : RecordedScenario(backend.entries());
      ScenarioRunner runner(scenario, /*trace=*/false, out,
                            std::make_unique<ReplayStage>(backend));
      status = runner.Run();
    }
  }
  if (const std::optional<ReplayBackend::Mismatch> mismatch = backend.Finish()) {
    out.flush();
    err << mismatch->Message() << '\n';
    return kReplayMismatchStatus;
  }
  return status;
}
