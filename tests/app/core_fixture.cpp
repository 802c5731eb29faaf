/*
 * Drives the updater core without a window. The constructor sets up the simulated bus and records
 * message boxes, Plug adds devices, Start builds the core on the recording view, and
 * DeliverMessages dispatches what the bus has queued since. Tests then read the log, boxes and
 * trace.
 */
#include "core_fixture.h"

#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "scenario_device.h"

std::vector<std::string> Utf8Lines(const std::vector<UnicodeString>& lines) {
  std::vector<std::string> out;
  for (const UnicodeString& line : lines) out.push_back(platform::Narrow(line));
  return out;
}

CoreTest::CoreTest() : env_(std::make_unique<sim::SimEnvironment>()) {
  platform::SetMessageBoxSink(
      [this](const UnicodeString& text, const UnicodeString& caption, uint32_t) {
        boxes_.push_back(platform::Narrow(caption) + ": " + platform::Narrow(text));
        return platform::IDOK;
      });
}

CoreTest::~CoreTest() {
  // Resetting the core here, not in member destruction, keeps the box sink in place during its
  // teardown. The sink is global and captures this, so it must not outlive the fixture.
  core_.reset();
  platform::MessageQueue::Instance().SetPumpHook({});
  platform::SetMessageBoxSink({});
}

sim::DeviceConfig CoreTest::Device(const std::string& name, const std::string& json) {
  return ScenarioDevice(name, json);
}

sim::FirmwareModel& CoreTest::Plug(const std::string& name, const std::string& json) {
  sim::FirmwareModel& model = env_->bus.Add(Device(name, json));
  env_->bus.Plug(name);
  return model;
}

void CoreTest::Start() { core_ = std::make_unique<UpdaterCore>(view_); }

void CoreTest::DeliverMessages() {
  platform::MessageQueue& queue = platform::MessageQueue::Instance();
  // Handling a message may post another, so the queue is drained in rounds; the cap keeps endless
  // reposting from hanging a test.
  for (int round = 0; round < 100 && queue.HasPending(); ++round) queue.DispatchPending();
}

void CoreTest::ClickUpdate() {
  if (view_.update_enabled) core_->Button_UpdateFWClick();
}

std::vector<std::string> CoreTest::Log() const {
  if (!core_) return {};
  const std::vector<std::string> lines = Utf8Lines(core_->LogLines());
  EXPECT_EQ(Utf8Lines(view_.log), lines) << "the view missed a change of the log";
  return lines;
}

std::vector<std::string> CoreTest::TakeBoxes() {
  std::vector<std::string> boxes;
  boxes.swap(boxes_);
  return boxes;
}

std::vector<std::string> CoreTest::TakeTrace() { return env_->bus.TakeTrace(); }
