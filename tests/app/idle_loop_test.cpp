// kvr7-sim's loop wiring (the real-time bus's hook on the bridge, the
// simulator panel, the window) wakes only for something that happens: a
// bus event falling due or a device changing. The bridge's own count of
// backend pumps is the measure; the loop's idle stretches are bounded by a
// quit timer, never asserted on.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>
#include <gmock/gmock.h>

#include "app/qt/event_loop_bridge.h"
#include "app/qt/real_time_simulation.h"
#include "app/qt/simulator_panel.h"
#include "app/qt/updater_form.h"
#include "app_fixture.h"

namespace {

using ::testing::EndsWith;

// Ends the running loop after `ms` real milliseconds.
void QuitAfter(int ms) { QTimer::singleShot(ms, [] { QCoreApplication::quit(); }); }

std::string PanelLine(const SimulatorPanel& panel, int row) {
  const auto* list = panel.findChild<QListWidget*>();
  if (list == nullptr || row >= list->count()) return {};
  return list->item(row)->text().toStdString();
}

class IdleLoopTest : public ::testing::Test {
 protected:
  IdleLoopTest() {
    simulation_.bus.Add(AppTest::Device("a"));
    bridge_.WatchBackend(simulation_.backend);
    panel_.AddDeviceName("a");
  }

  RealTimeSimulation simulation_;
  EventLoopBridge bridge_{/*dispatch_from_loop=*/true};
  SimulatorPanel panel_{simulation_.bus};
};

// A device checked, then nothing: a stretch in which a 10 ms bus tick
// would have pumped some 25 times pumps not once.
TEST_F(IdleLoopTest, NothingDueMeansNoWakeUp) {
  simulation_.bus.Plug("a");
  TForm1 form;
  ASSERT_TRUE(form.HasDevice());
  QuitAfter(250);
  bridge_.Exec();
  EXPECT_EQ(bridge_.BackendPumps(), 0u);
  EXPECT_TRUE(form.HasDevice());
}

// Focused and idle with a device to update: the focus is on the update
// button, no caret blinks, and the loop does not wake (a blinking caret
// wakes it twice a second).
TEST_F(IdleLoopTest, FocusedWindowAtRestDoesNotWake) {
  for (const bool with_device : {true}) {
    SCOPED_TRACE(with_device ? "with a device" : "without a device");
    simulation_.bus.Plug("a");
    TForm1 form;
    form.show();
    QuitAfter(200);  // settle: painting
    bridge_.Exec();
    form.activateWindow();
    QApplication::setActiveWindow(&form);
    ASSERT_EQ(QApplication::activeWindow(), &form);
    QCoreApplication::processEvents();
    EXPECT_EQ(qobject_cast<QPlainTextEdit*>(QApplication::focusWidget()), nullptr)
        << QApplication::focusWidget()->objectName().toStdString() << " form focus "
        << (form.focusWidget() ? form.focusWidget()->objectName().toStdString() : "none");
    uint64_t awakes = 0;
    QObject counter;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake,
                     &counter, [&] { ++awakes; });
    QuitAfter(1200);
    bridge_.Exec();
    // The quit timer's own wake-up, and one spare.
    EXPECT_LE(awakes, 2u);
  }
}

// A delayed plug wakes the loop once, when it falls due: the bus runs it,
// the window checks the arriving device, and the panel shows it plugged
// without being refreshed by anyone but the bus's event.
TEST_F(IdleLoopTest, ADelayedPlugWakesTheLoopOnceWhenDue) {
  TForm1 form;
  EXPECT_FALSE(form.HasDevice());
  EXPECT_THAT(PanelLine(panel_, 0), EndsWith(", abgezogen"));
  simulation_.bus.PlugAfter("a", 40);
  QTimer checked;
  QObject::connect(&checked, &QTimer::timeout, [&] {
    if (form.HasDevice()) QCoreApplication::quit();
  });
  checked.start(5);
  QuitAfter(5000);
  bridge_.Exec();
  EXPECT_TRUE(form.HasDevice());
  EXPECT_EQ(bridge_.BackendPumps(), 1u);
  EXPECT_THAT(PanelLine(panel_, 0), EndsWith(", angesteckt"));

  // Removed behind the panel's back (as a restarted device leaves): the
  // panel follows, still without a pump.
  simulation_.bus.Unplug("a");
  QuitAfter(20);
  bridge_.Exec();
  EXPECT_THAT(PanelLine(panel_, 0), EndsWith(", abgezogen"));
  EXPECT_EQ(bridge_.BackendPumps(), 1u);
}

}  // namespace
