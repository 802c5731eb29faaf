/*
 * Supplies a session recording with its header and with the steps that do not pass through the
 * platform backend. For a window, those steps come from the updater's action observer, which is
 * set and cleared with the WindowRecording object. For a command, a wrapper around its host
 * forwards the calls and adds a step when it sees an interrupt.
 */
#include "app/core/session_recording.h"

#include "app/cli/command_host.h"
#include "app/core/updater_core.h"
#include "platform/record/session_recorder.h"

platform::record::Header SessionHeader(const std::string& program, const std::string& backend,
                                       const std::string& front, const std::string& arguments) {
  platform::record::Header header;
  header.program = program;
  header.version = KV_SESSION_PROGRAM_VERSION;
  header.platform = KV_SESSION_PLATFORM;
  header.backend = backend;
  header.front = front;
  header.arguments = arguments;
  return header;
}

std::string JoinedArguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const std::string& argument : arguments) {
    if (!joined.empty()) joined += ' ';
    joined += argument;
  }
  return joined;
}

WindowRecording::WindowRecording(platform::Backend& backend, const SessionRecordTarget& target)
    : recorder_(std::make_unique<platform::record::SessionRecorder>(
          backend, target.path, target.header, *target.warnings)) {
  // The lambda keeps `this`, so the object must stay at its address; the deleted copy operations
  // ensure that.
  SetUpdaterActionObserver([this](const char* step) { recorder_->RecordStep(step); });
}

// The observer is cleared before recorder_ goes, since members are destroyed after this body.
WindowRecording::~WindowRecording() { SetUpdaterActionObserver({}); }

platform::Backend& WindowRecording::backend() { return *recorder_; }

namespace {

class InterruptRecordingHost : public CommandHost {
 public:
  InterruptRecordingHost(std::unique_ptr<CommandHost> host,
                         platform::record::SessionRecorder& recorder)
      : host_(std::move(host)), recorder_(recorder) {}
  void WaitForNotifications(uint32_t timeout_ms) override {
    host_->WaitForNotifications(timeout_ms);
  }
  bool Interrupted() const override {
    const bool interrupted = host_->Interrupted();
    // Interrupted() may be polled again and again; the flag, mutable because the method is const,
    // keeps the step to one.
    if (interrupted && !recorded_) {
      recorded_ = true;
      recorder_.RecordStep("close");
    }
    return interrupted;
  }
  TimePoint Now() const override { return host_->Now(); }

 private:
  std::unique_ptr<CommandHost> host_;
  // Borrowed, unlike the host: the recorder has to outlive this object.
  platform::record::SessionRecorder& recorder_;
  mutable bool recorded_ = false;
};

}  // namespace

std::unique_ptr<CommandHost> RecordInterrupts(std::unique_ptr<CommandHost> host,
                                              platform::record::SessionRecorder& recorder) {
  return std::make_unique<InterruptRecordingHost>(std::move(host), recorder);
}
