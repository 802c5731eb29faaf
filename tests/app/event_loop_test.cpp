// The platform message queue on Qt's event loop: messages are dispatched by
// the top-level loop or by the system's own ProcessMessages, never by Qt
// events that run nested inside the system's code; exceptions end the loop
// and reach the program entry's guard. The last case runs the whole window
// on the real-time bus as kvr7-sim does.
#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <gmock/gmock.h>

#include <stdexcept>

#include "app/qt/event_loop_bridge.h"
#include "app/core/program_entry.h"
#include "app/qt/real_time_simulation.h"
#include "app/qt/updater_form.h"
#include "app_fixture.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/strings.h"

using ::testing::ElementsAre;

namespace {

// Records, for each message it gets, whether the "system" was busy then.
struct RecordingTarget : platform::MessageTarget {
  void Dispatch(platform::TMessage&) override { dispatched_while_busy.push_back(*busy); }
  const bool* busy = nullptr;
  std::vector<bool> dispatched_while_busy;
};

void PostDeviceChange(RecordingTarget* target) {
  platform::TMessage message;
  message.Msg = platform::WM_DEVICECHANGE;
  platform::MessageQueue::Instance().Post(target, message);
}

// Ends the running loop after `ms` real milliseconds at the latest.
void QuitAfter(int ms) { QTimer::singleShot(ms, [] { QCoreApplication::quit(); }); }

TEST(EventLoopBridgeTest, NestedQtEventsNeverDispatchPlatformMessages) {
  EventLoopBridge bridge(/*dispatch_from_loop=*/true);
  bool busy = false;
  RecordingTarget target;
  target.busy = &busy;
  QTimer::singleShot(0, [&] {
    EventLoopBridge::Guard([&] {
      busy = true;  // a procedure of the system runs from here on
      PostDeviceChange(&target);
      // Qt's events run inside the procedure: a modal loop, and the pump
      // hook of ProcessMessages. Neither may dispatch the message.
      QEventLoop modal;
      QTimer::singleShot(30, &modal, &QEventLoop::quit);
      modal.exec();
      platform::MessageQueue::Instance().RunPumpHook();
      EXPECT_TRUE(target.dispatched_while_busy.empty());
      busy = false;
    });
  });
  QuitAfter(300);
  bridge.Exec();
  // Back at the top-level loop the message was dispatched, once, outside.
  EXPECT_THAT(target.dispatched_while_busy, ElementsAre(false));
}

TEST(EventLoopBridgeTest, ProcessMessagesDispatchesInsideTheSystemsCode) {
  EventLoopBridge bridge(/*dispatch_from_loop=*/true);
  bool busy = false;
  RecordingTarget target;
  target.busy = &busy;
  QTimer::singleShot(0, [&] {
    busy = true;
    PostDeviceChange(&target);
    platform::ProcessMessages();
    busy = false;
    QCoreApplication::quit();
  });
  bridge.Exec();
  EXPECT_THAT(target.dispatched_while_busy, ElementsAre(true));
}

TEST(EventLoopBridgeTest, MessagesPostedBeforeTheLoopAreDispatchedOnceItRuns) {
  EventLoopBridge bridge(/*dispatch_from_loop=*/true);
  bool busy = false;
  RecordingTarget target;
  target.busy = &busy;
  PostDeviceChange(&target);
  QCoreApplication::processEvents();  // as during the window's construction
  EXPECT_TRUE(target.dispatched_while_busy.empty());
  QuitAfter(100);
  bridge.Exec();
  EXPECT_THAT(target.dispatched_while_busy, ElementsAre(false));
}

TEST(EventLoopBridgeTest, ExceptionInAHandlerEndsTheLoopAndReachesTheEntry) {
  std::vector<std::string> boxes;
  platform::SetMessageBoxSink([&](const UnicodeString& text, const UnicodeString& caption,
                                  uint32_t) {
    boxes.push_back(platform::Narrow(caption) + ": " + platform::Narrow(text));
    return platform::IDOK;
  });
  const int status = RunGuardedEntry("kvr7-sim", [] {
    EventLoopBridge bridge(/*dispatch_from_loop=*/true);
    QTimer::singleShot(0, [] {
      EventLoopBridge::Guard([] { throw std::runtime_error("Zugriffsverletzung"); });
    });
    QuitAfter(5000);
    bridge.Exec();
    ADD_FAILURE() << "the loop ended without the exception";
  });
  EXPECT_EQ(RunGuardedEntry("kvr7-sim", [] { throw 42; }), 0);
  platform::SetMessageBoxSink({});
  EXPECT_EQ(status, 0);
  EXPECT_THAT(boxes, ElementsAre("kvr7-sim: Zugriffsverletzung", "kvr7-sim: "));
}

// The whole flow on the real-time bus, driven by Qt's loop as in kvr7-sim:
// the bus runs its due events from the backend's hook; the update's
// waits see the device leave and return; a later unplug reaches the window
// through the top-level loop.
TEST(RealTimeFlowTest, UpdateThenUnplugThroughTheEventLoop) {
  RealTimeSimulation simulation;
  sim::DeviceConfig config = AppTest::Device("a", R"({"leave_ms": 50, "return_ms": 200})");
  simulation.bus.Add(config);
  simulation.bus.Plug("a");
  EventLoopBridge bridge(/*dispatch_from_loop=*/true);
  bridge.WatchBackend(simulation.backend);

  TForm1 form;
  ASSERT_TRUE(form.Button_UpdateFW->isEnabled());
  QTimer::singleShot(0, [&] {
    form.Button_UpdateFW->click();
    simulation.bus.Unplug("a");
  });
  // Ends the loop once the unplug's check has run, or after 20 s.
  QTimer done;
  QObject::connect(&done, &QTimer::timeout, [&] {
    if (form.LogLines() == QStringList{QString::fromStdString(text::kNoDevice)}) {
      QCoreApplication::quit();
    }
  });
  done.start(20);
  QuitAfter(20000);
  bridge.Exec();
  EXPECT_EQ(form.LogLines(), QStringList{QString::fromStdString(text::kNoDevice)});
  EXPECT_FALSE(form.HasDevice());
  const sim::FirmwareModel* model = simulation.bus.Find("a");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->state().running_version.ToString(), "2.2.512");
}

}  // namespace
