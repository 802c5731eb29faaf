// kvr7-sim-window: kvr7-sim's window on the simulated bus in real time,
// with the simulator panel; kvr7-sim (which has no window toolkit) becomes
// this program when it is to open the window, with the same arguments.
//
//   kvr7-sim-window                   one simulated WinUSB device (firmware
//                                     2.1.400, board revision 6) plugged in
//   kvr7-sim-window --screenshot FILE saves a picture of the window after
//                                     its first check and ends
//   kvr7-sim-window --record FILE     also writes the session (every call
//                                     through the backend) to FILE
#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/event_loop_bridge.h"
#include "app/core/language.h"
#include "app/core/program_entry.h"
#include "app/qt/real_time_simulation.h"
#include "app/core/session_recording.h"
#include "app/scenario/sim_options.h"
#include "app/qt/simulator_panel.h"
#include "app/qt/updater_form.h"
#include "platform/backend.h"
#include "platform/sim/simulated_bus.h"
#include "sim/device_config.h"

namespace {

const char* const kTitle = "kvr7-sim";
// Time the window gets to be drawn before the screenshot, in real ms.
constexpr int kScreenshotDelayMs = 700;
constexpr SimOptionSet kOptionSet{/*command=*/true, /*screenshot=*/true,
                                  /*native_backend=*/false, /*session=*/true};

// The device a newcomer finds plugged in: WinUSB, firmware 2.1.400, board
// revision 6 (the defaults of a simulated device).
sim::DeviceConfig FirstDevice() {
  sim::DeviceConfig config;
  config.name = "a";
  return config;
}

bool SaveScreenshot(QWidget& window, const QString& path) {
  QScreen* screen = window.screen();
  QPixmap picture = screen ? screen->grabWindow(window.winId()) : QPixmap();
  if (picture.isNull() || picture.width() < window.width() / 2) picture = window.grab();
  return picture.save(path, "PNG");
}

int RunInteractive(int argc, char** argv, const SimOptions& options) {
  QApplication app(argc, argv);
  InstallDialogMessageBoxSink();
  // The simulated bus on real time, empty until the first device is plugged.
  std::unique_ptr<platform::Backend> backend = platform::CreateBackend();
  sim::SimBus& bus = *sim::SimulatedBus(*backend);
  std::optional<WindowRecording> recording;
  if (!options.session.record.empty()) {
    recording.emplace(*backend,
                      SessionRecordTarget{options.session.record,
                                          SessionHeader(kTitle, "simulated", "window"),
                                          &std::cerr});
  }
  platform::Backend& installed_backend = recording ? recording->backend() : *backend;
  platform::InstalledBackend installed(installed_backend);
  const sim::DeviceConfig first = FirstDevice();
  bus.Add(first);
  bus.Plug(first.name);

  int status = 0;
  RunGuardedEntry(kTitle, [&] {
    // The bus's due events (a device leaving and returning after a restart,
    // delayed plugs) run from the backend's hook when they fall due, in the
    // program, outside the updater's code; they only change the bus and
    // queue notifications. With nothing due the program sleeps.
    EventLoopBridge bridge(/*dispatch_from_loop=*/true);
    bridge.WatchBackend(installed_backend);
    SimulatorPanel panel(bus);
    panel.setAttribute(Qt::WA_QuitOnClose, false);
    panel.AddDeviceName(first.name);

    TForm1 form;
    Form1 = &form;
    bridge.CloseOnTerminationSignals([&form] { return CloseAndQuit(form); });
    // Both placed before either is shown, so the panel opens beside the
    // window instead of over it.
    if (options.screenshot.empty()) {
      panel.PlaceBeside(form, form.ButtonRowAndStatusHeight());
    } else {
      form.FitIntoScreen();
    }
    form.show();
    if (options.screenshot.empty()) {
      panel.show();
    } else {
      QTimer::singleShot(kScreenshotDelayMs, &form, [&] {
        EventLoopBridge::Guard([&] {
          status = SaveScreenshot(form, QString::fromStdString(options.screenshot)) ? 0 : 1;
          QCoreApplication::quit();
        });
      });
    }
    bridge.Exec();
    Form1 = nullptr;
  });
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  SetLanguage(SystemLanguage());
  SimOptions options;
  if (const std::optional<int> status = ReadSimCommandLine(
          std::vector<std::string>(argv + 1, argv + argc), kOptionSet, &options))
    return *status;
  if (!options.scenario.empty() || options.demo || !options.session.replay.empty()) {
    std::fputs(Tr("kvr7-sim-window öffnet nur das Fenster; kvr7-sim führt Szenarien und "
                  "Wiedergaben aus.\n"),
               stderr);
    return kSimUsageStatus;
  }
  return RunInteractive(argc, argv, options);
}
