// update_wait_screenshot --screenshot FILE
//
// The updater's window and the simulator panel as kvr7-sim opens them, on
// the simulated bus in real time: it clicks "Neue Firmware laden" and,
// while the restarted device is off the bus, saves a picture of the screen
// area that holds both windows. Exit status 0 when the update ran, the
// picture was taken during the wait, the update then succeeded, and the
// windows stood where a user can use them: the updater's window inside the
// screen's work area, the panel covering neither the update button nor the
// status line (on a small or scaled screen too, QT_SCALE_FACTOR=2). Run it
// on an X server (Xvfb) to get the picture the README shows.
#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QPainter>
#include <QPixmap>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/qt/event_loop_bridge.h"
#include "app/core/program_entry.h"
#include "app/qt/real_time_simulation.h"
#include "app/qt/simulator_panel.h"
#include "app/qt/updater_form.h"
#include "platform/strings.h"
#include "sim/device_config.h"

namespace {

// The device stays off the bus this long after its restart, in real ms, so
// the countdown has run a few seconds when the picture is taken.
constexpr uint32_t kReturnMs = 6000;
// The picture is taken this long after the device left the bus.
constexpr qint64 kIntoTheWaitMs = 3000;
// Time the windows get to be drawn before the click, in real ms.
constexpr int kClickDelayMs = 800;
constexpr int kPollMs = 50;
// The ground the two windows are drawn on.
const QColor kGround(0x8C, 0x96, 0xA0);

// Where the windows stand, as a user would find fault with it; empty when
// nothing is wrong.
std::string PlacementFault(TForm1& form, QWidget& panel) {
  const QRect available = form.screen()->availableGeometry();
  if (!available.contains(form.frameGeometry())) return "the window reaches out of the screen";
  const QRect panel_frame = panel.frameGeometry();
  for (QWidget* control : {static_cast<QWidget*>(form.Button_UpdateFW),
                           static_cast<QWidget*>(form.Label_Status)}) {
    const QRect global(control->mapToGlobal(QPoint(0, 0)), control->size());
    if (!available.contains(global)) return "a control is off the screen";
    if (panel_frame.intersects(global)) {
      char where[200];
      std::snprintf(where, sizeof(where), " (panel %d,%d %dx%d; control %d,%d %dx%d)",
                    panel_frame.x(), panel_frame.y(), panel_frame.width(), panel_frame.height(),
                    global.x(), global.y(), global.width(), global.height());
      return std::string("the panel covers the button or the status line") + where;
    }
  }
  return {};
}

// Each window grabbed from the screen and drawn where it stands, on a
// plain ground (the screen between and around them is bare).
bool SaveBothWindows(QWidget& window, QWidget& panel, const QString& path) {
  QScreen* screen = window.screen();
  if (screen == nullptr) return false;
  const QRect area = window.frameGeometry().united(panel.frameGeometry());
  QPixmap picture(area.size());
  picture.fill(kGround);
  QPainter painter(&picture);
  for (QWidget* shown : {&window, &panel}) {
    const QRect frame = shown->frameGeometry();
    const QPixmap grabbed =
        screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (grabbed.isNull()) return false;
    painter.drawPixmap(frame.topLeft() - area.topLeft(), grabbed);
  }
  painter.end();
  return picture.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--screenshot") != 0) {
    std::fprintf(stderr, "usage: %s --screenshot FILE.png\n", argv[0]);
    return 2;
  }
  const QString path = QString::fromLocal8Bit(argv[2]);
  QApplication app(argc, argv);
  InstallDialogMessageBoxSink();
  RealTimeSimulation env;
  sim::DeviceConfig device;
  device.name = "a";
  device.return_ms = kReturnMs;
  env.bus.Add(device);
  env.bus.Plug(device.name);

  bool saved = false;
  bool succeeded = false;
  std::string placement;
  RunGuardedEntry("update_wait_screenshot", [&] {
    EventLoopBridge bridge(/*dispatch_from_loop=*/true);
    SimulatorPanel panel(env.bus);
    panel.setAttribute(Qt::WA_QuitOnClose, false);
    panel.AddDeviceName(device.name);
    TForm1 form;
    Form1 = &form;
    // As kvr7-sim places them.
    panel.PlaceBeside(form, form.ButtonRowAndStatusHeight());
    form.show();
    panel.show();

    // Runs from the program's loop and, during the update, from the
    // procedure's waits, which let Qt's events through.
    QElapsedTimer off_bus;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      EventLoopBridge::Guard([&] {
        env.clock.RunDue();
        panel.Refresh();
        if (saved || !form.IsUpdateRunning()) return;
        if (env.bus.IsPlugged(device.name)) return;
        if (!off_bus.isValid()) off_bus.start();
        if (off_bus.elapsed() < kIntoTheWaitMs) return;
        saved = SaveBothWindows(form, panel, path);
        placement = PlacementFault(form, panel);
        std::printf("status: %s\n", platform::Narrow(form.Core().Status().text).c_str());
      });
    });
    poll.start(kPollMs);

    QTimer::singleShot(kClickDelayMs, &form, [&] {
      EventLoopBridge::Guard([&] {
        form.Button_UpdateFW->click();  // returns once the update has ended
        succeeded = form.Core().Status().kind == StatusKind::kDone;
        QCoreApplication::quit();
      });
    });
    bridge.Exec();
    Form1 = nullptr;
  });
  if (!saved) std::fprintf(stderr, "no picture was taken during the wait\n");
  if (!succeeded) std::fprintf(stderr, "the update did not succeed\n");
  if (!placement.empty()) std::fprintf(stderr, "%s\n", placement.c_str());
  return saved && succeeded && placement.empty() ? 0 : 1;
}
