// kvr7-sim: the updater's window on the simulated USB bus.
//
//   kvr7-sim                         real time, one simulated WinUSB device
//                                    (firmware 2.1.400, board revision 6)
//                                    plugged in, and the simulator panel
//   kvr7-sim --scenario FILE [--trace]
//                                    runs the scenario on virtual time,
//                                    without a window, and prints its report
//   kvr7-sim --scenario FILE --command "ARGS" [--history FILE]
//                                    runs a kvr7-update command (list,
//                                    check, update, watch, history) on the
//                                    scenario's bus and timeline and prints
//                                    what kvr7-update prints
//   kvr7-sim --demo [--trace]        the built-in scenario: check, update,
//                                    unplug
//   kvr7-sim --screenshot FILE       real time; saves a picture of the
//                                    window after its first check and ends
#include <QApplication>
#include <QCommandLineParser>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "app/demo_scenario.h"
#include "app/event_loop_bridge.h"
#include "app/program_entry.h"
#include "app/real_time_simulation.h"
#include "app/scenario_command.h"
#include "app/scenario_runner.h"
#include "app/simulator_panel.h"
#include "app/updater_form.h"
#include "platform/backend.h"
#include "platform/sim/simulated_bus.h"
#include "sim/device_config.h"

namespace {

const char* const kTitle = "kvr7-sim";
// Time the window gets to be drawn before the screenshot, in real ms.
constexpr int kScreenshotDelayMs = 700;
constexpr int kUsageStatus = 2;

struct Options {
  QString scenario;
  bool demo = false;
  bool trace = false;
  QString screenshot;
  bool has_command = false;
  QString command;
  QString history;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  parser.setApplicationDescription("The KVR7 firmware updater on a simulated USB bus.");
  const QCommandLineOption scenario("scenario", "Run the scenario FILE on virtual time.",
                                    "FILE");
  const QCommandLineOption demo("demo", "Run the built-in scenario: check, update, unplug.");
  const QCommandLineOption trace("trace", "Print the device-side trace of each step.");
  const QCommandLineOption screenshot(
      "screenshot", "Save a picture of the window after its first check to FILE and end.",
      "FILE");
  const QCommandLineOption command(
      "command", "Run the kvr7-update command ARGS (e.g. \"watch --json\") on the scenario.",
      "ARGS");
  const QCommandLineOption history(
      "history", "With --command: the history file the command keeps and shows.", "FILE");
  parser.addOptions({scenario, demo, trace, screenshot, command, history});
  parser.addHelpOption();
  if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
    std::fprintf(stderr, "%s\n%s", qPrintable(parser.errorText()),
                 qPrintable(parser.helpText()));
    return false;
  }
  if (parser.isSet("help")) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    std::exit(0);
  }
  options->scenario = parser.value(scenario);
  options->demo = parser.isSet(demo);
  options->trace = parser.isSet(trace);
  options->screenshot = parser.value(screenshot);
  options->has_command = parser.isSet(command);
  options->command = parser.value(command);
  options->history = parser.value(history);
  if (options->has_command && options->scenario.isEmpty()) {
    std::fputs("--command needs --scenario FILE\n", stderr);
    return false;
  }
  return true;
}

int RunScenarioMode(const Options& options) {
  // The file is checked before anything else starts, so a bad one gets its
  // one error line and nothing else.
  sim::Scenario scenario;
  const bool loaded =
      options.demo ? LoadScenarioText(kDemoScenario, &scenario, std::cerr)
                   : LoadScenarioFile(options.scenario.toStdString(), &scenario, std::cerr);
  if (!loaded) return kScenarioErrorStatus;
  if (options.has_command) {
    std::optional<std::filesystem::path> history;
    if (!options.history.isEmpty()) history = options.history.toStdString();
    return RunScenarioCommand(scenario, options.command.toStdString(), history, std::cout,
                              std::cerr);
  }
  // The runner drives the window's logic itself: no window, no display.
  ScenarioRunner runner(scenario, options.trace, std::cout);
  return runner.Run();
}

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

int RunInteractive(int argc, char** argv, const Options& options) {
  QApplication app(argc, argv);
  InstallDialogMessageBoxSink();
  // The simulated bus on real time, empty until the first device is plugged.
  std::unique_ptr<platform::Backend> backend = platform::CreateBackend();
  platform::InstalledBackend installed(*backend);
  sim::SimBus& bus = *sim::SimulatedBus(*backend);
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
    bridge.WatchBackend(*backend);
    SimulatorPanel panel(bus);
    panel.setAttribute(Qt::WA_QuitOnClose, false);
    panel.AddDeviceName(first.name);

    TForm1 form;
    Form1 = &form;
    bridge.CloseOnTerminationSignals([&form] { return CloseAndQuit(form); });
    // Both placed before either is shown, so the panel opens beside the
    // window instead of over it.
    if (options.screenshot.isEmpty()) {
      panel.PlaceBeside(form, form.height() - form.Button_UpdateFW->geometry().top());
    } else {
      form.FitIntoScreen();
    }
    form.show();
    if (options.screenshot.isEmpty()) {
      panel.show();
    } else {
      QTimer::singleShot(kScreenshotDelayMs, &form, [&] {
        EventLoopBridge::Guard([&] {
          status = SaveScreenshot(form, options.screenshot) ? 0 : 1;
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
  Options options;
  if (!ParseOptions(argc, argv, &options)) return kUsageStatus;
  if (!options.scenario.isEmpty() || options.demo) {
    return RunScenarioMode(options);
  }
  return RunInteractive(argc, argv, options);
}
