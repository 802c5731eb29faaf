/*
 * Sets up and tears down the simulated environment around the window under test. A test normally
 * plugs its devices, calls Start, and then alternates DeliverMessages with the reading methods.
 * Those that read the window dereference form_, so they need Start first.
 */
#include "app_fixture.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/qt/event_loop_bridge.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "scenario_device.h"

namespace {

std::vector<std::string> ToStrings(const QStringList& lines) {
  std::vector<std::string> out;
  for (const QString& line : lines) out.push_back(line.toStdString());
  return out;
}

}  // namespace

AppTest::AppTest() : env_(std::make_unique<sim::SimEnvironment>()) {
  // The sink captures this fixture, so the destructor has to replace it before boxes_ is gone.
  platform::SetMessageBoxSink(
      [this](const UnicodeString& text, const UnicodeString& caption, uint32_t) {
        boxes_.push_back(platform::Narrow(caption) + ": " + platform::Narrow(text));
        return platform::IDOK;
      });
}

AppTest::~AppTest() {
  // The window goes first, while the sink and env_ still exist, so a box shown during its
  // destruction is still recorded.
  form_.reset();
  platform::SetMessageBoxSink({});
  EventLoopBridge::TakeException();
}

sim::DeviceConfig AppTest::Device(const std::string& name, const std::string& json) {
  return ScenarioDevice(name, json);
}

sim::FirmwareModel& AppTest::Plug(const std::string& name, const std::string& json) {
  sim::FirmwareModel& model = env_->bus.Add(Device(name, json));
  env_->bus.Plug(name);
  return model;
}

void AppTest::Start() { form_ = std::make_unique<TForm1>(); }

void AppTest::DeliverMessages() {
  QCoreApplication::processEvents();
  platform::MessageQueue& queue = platform::MessageQueue::Instance();
  // Dispatching may queue further messages, hence the loop; the limit of 100 rounds keeps messages
  // that repost themselves from hanging the test.
  for (int round = 0; round < 100 && queue.HasPending(); ++round) {
    EventLoopBridge::DispatchTopLevel();
  }
}

std::vector<std::string> AppTest::ShownLog() const {
  const QString text = form_->Memo1->toPlainText();
  // Splitting an empty QString gives one empty string, which would look like a logged blank line.
  return text.isEmpty() ? std::vector<std::string>{} : ToStrings(text.split(QChar('\n')));
}

std::vector<std::string> AppTest::CoreLog() const { return ToStrings(form_->LogLines()); }

std::vector<std::string> AppTest::ReleaseNote() const {
  return ToStrings(form_->ReleaseNoteLines());
}

bool AppTest::ButtonEnabled() const { return form_->Button_UpdateFW->isEnabled(); }
