#include "app_fixture.h"

#include <QCoreApplication>
#include <QPushButton>

#include "app/event_loop_bridge.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "sim/scenario.h"

namespace {

std::vector<std::string> ToStrings(const QStringList& lines) {
  std::vector<std::string> out;
  for (const QString& line : lines) out.push_back(line.toStdString());
  return out;
}

}  // namespace

AppTest::AppTest() : env_(std::make_unique<sim::SimEnvironment>()) {
  platform::SetMessageBoxSink(
      [this](const UnicodeString& text, const UnicodeString& caption, uint32_t) {
        boxes_.push_back(platform::Narrow(caption) + ": " + platform::Narrow(text));
        return platform::IDOK;
      });
}

AppTest::~AppTest() {
  form_.reset();
  platform::SetMessageBoxSink({});
  EventLoopBridge::TakeException();
}

sim::DeviceConfig AppTest::Device(const std::string& name, const std::string& json) {
  sim::Scenario scenario;
  std::string error;
  const std::string file =
      R"({"devices": {")" + name + R"(": )" + json + R"(}, "steps": []})";
  if (!sim::LoadScenario(file, &scenario, &error) || scenario.devices.size() != 1) {
    ADD_FAILURE() << "bad device " << json << ": " << error;
    return sim::DeviceConfig{};
  }
  sim::DeviceConfig config = scenario.devices.front();
  // Every device of a one-device file sits on port 1-1; the bus gives each
  // device its own port unless the test names one.
  if (json.find("\"port\"") == std::string::npos) config.port.clear();
  return config;
}

sim::FirmwareModel& AppTest::Plug(const std::string& name, const std::string& json) {
  sim::FirmwareModel& model = env_->bus.Add(Device(name, json));
  env_->bus.Plug(name);
  return model;
}

void AppTest::Start() {
  form_ = std::make_unique<TForm1>();
}

void AppTest::DeliverMessages() {
  QCoreApplication::processEvents();
  platform::MessageQueue& queue = platform::MessageQueue::Instance();
  for (int round = 0; round < 100 && queue.HasPending(); ++round) {
    EventLoopBridge::DispatchTopLevel();
  }
}

void AppTest::ClickUpdate() { form_->Button_UpdateFW->click(); }

std::vector<std::string> AppTest::Log() const {
  return form_ ? ToStrings(form_->LogLines()) : std::vector<std::string>{};
}

std::vector<std::string> AppTest::ReleaseNote() const {
  return ToStrings(form_->ReleaseNoteLines());
}

bool AppTest::ButtonEnabled() const { return form_->Button_UpdateFW->isEnabled(); }

std::vector<std::string> AppTest::TakeBoxes() {
  std::vector<std::string> boxes;
  boxes.swap(boxes_);
  return boxes;
}

std::vector<std::string> AppTest::TakeTrace() { return env_->bus.TakeTrace(); }
