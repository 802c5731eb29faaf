/*
 * Builds the simulated world a scenario runs in and stacks the backends over it: the bus's own or
 * the factory's at the bottom, and a session recorder on top when asked for. Steps and time go
 * straight to the bus and the clock, while calls through the installed backend pass the recorder.
 */
#include "app/scenario/sim_stage.h"

#include "platform/backend.h"
#include "platform/record/session_recorder.h"
#include "platform/sim/sim_environment.h"

namespace {

// The recorder installed in place of the bus's backend while it exists.
class InstalledRecorder : public platform::record::SessionRecorder {
 public:
  // record.warnings must not be null: it is dereferenced here.
  InstalledRecorder(platform::Backend& inner, const SessionRecordTarget& record)
      : SessionRecorder(inner, record.path, record.header, *record.warnings), inner_(inner) {
    platform::Install(this);
  }
  // Runs before the base is destroyed, so the inner backend is installed again while the recorder
  // is still whole.
  ~InstalledRecorder() override { platform::Install(&inner_); }

 private:
  platform::Backend& inner_;
};

}  // namespace

std::unique_ptr<platform::record::SessionRecorder> RecordOver(
    platform::Backend& inner, const SessionRecordTarget* record) {
  if (record == nullptr) return nullptr;
  return std::make_unique<InstalledRecorder>(inner, *record);
}

SimStage::SimStage(const sim::Scenario& scenario, const SessionRecordTarget* record,
                   ScenarioRunner::BackendFactory factory)
    : env_(std::make_unique<sim::SimEnvironment>()) {
  for (const sim::DeviceConfig& device : scenario.devices) env_->bus.Add(device);
  const uint32_t failed_registrations =
      scenario.fail_notification_registration ? ScenarioRunner::kFailedRegistrations : 0;
  if (factory) {
    other_backend_ =
        factory(env_->bus, failed_registrations, ScenarioRunner::kRegistrationErrorCode);
    platform::Install(other_backend_.get());
  } else if (failed_registrations > 0) {
    env_->backend.FailRegistrations(failed_registrations, ScenarioRunner::kRegistrationErrorCode);
  }
  // Made last, since it wraps whichever backend is in use.
  recorder_ = RecordOver(other_backend_ ? *other_backend_ : env_->backend, record);
}

SimStage::~SimStage() {
  // The recorder goes first: its destructor reinstalls the backend below it, which must still
  // exist then.
  recorder_.reset();
  if (other_backend_) {
    other_backend_.reset();
    // Leaves the environment's own backend installed for the destruction of env_.
    platform::Install(&env_->backend);
  }
}

void SimStage::StepBegins(const sim::Step& step) {
  if (!recorder_) return;
  std::optional<uint64_t> ms;
  // Only an idle step's ms is recorded; for other steps it stays unset.
  if (step.do_ == "idle") ms = step.ms;
  std::optional<uint64_t> after_ms;
  if (step.after_ms) after_ms = *step.after_ms;
  recorder_->RecordStep(step.do_, step.device, ms, after_ms);
}

void SimStage::Plug(const std::string& device, std::optional<uint32_t> after_ms) {
  if (after_ms) env_->bus.PlugAfter(device, *after_ms);
  else env_->bus.Plug(device);
}

void SimStage::Unplug(const std::string& device, std::optional<uint32_t> after_ms) {
  if (after_ms) env_->bus.UnplugAfter(device, *after_ms);
  else env_->bus.Unplug(device);
}

void SimStage::Advance(uint32_t ms) { env_->clock.Advance(ms); }

uint64_t SimStage::ElapsedMs() const { return env_->clock.ElapsedMs(); }

std::vector<std::string> SimStage::TakeTrace() { return env_->bus.TakeTrace(); }
