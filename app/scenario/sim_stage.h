// The simulated bus as a scenario's stage: the scenario's devices on a bus
// on virtual time, its backend installed for the stage's lifetime, and,
// when asked, every call through it and every step recorded to a session
// file.
#pragma once

#include <memory>

#include "app/scenario/scenario_runner.h"
#include "app/core/session_recording.h"
#include "sim/scenario.h"

namespace sim {
struct SimEnvironment;
}
namespace platform::record {
class SessionRecorder;
}

class SimStage : public ScenarioStage {
 public:
  // `record`: where to record the session; null for no recording.
  // `factory`: makes the backend installed over the bus instead of its own.
  explicit SimStage(const sim::Scenario& scenario, const SessionRecordTarget* record = nullptr,
                    ScenarioRunner::BackendFactory factory = {});
  ~SimStage() override;

  void StepBegins(const sim::Step& step) override;
  void Plug(const std::string& device, std::optional<uint32_t> after_ms) override;
  void Unplug(const std::string& device, std::optional<uint32_t> after_ms) override;
  void Advance(uint32_t ms) override;
  uint64_t ElapsedMs() const override;
  std::vector<std::string> TakeTrace() override;

  sim::SimEnvironment& environment() { return *env_; }

 private:
  std::unique_ptr<sim::SimEnvironment> env_;
  std::unique_ptr<platform::Backend> other_backend_;
  std::unique_ptr<platform::record::SessionRecorder> recorder_;
};

// Installs, over `inner` (already installed), a recorder writing to
// `record`; null when `record` is null. Destroying it puts `inner` back.
std::unique_ptr<platform::record::SessionRecorder> RecordOver(
    platform::Backend& inner, const SessionRecordTarget* record);
