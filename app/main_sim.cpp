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
//   kvr7-sim ... --record FILE       also writes the session (every call
//                                    through the backend) to FILE
//   kvr7-sim --replay FILE [--command "ARGS"] [--history FILE]
//                                    plays a recorded session back through
//                                    the front end that recorded it (or the
//                                    command given) on virtual time
#include <QApplication>
#include <QCommandLineParser>
#include <QPixmap>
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
#include "app/replay_front.h"
#include "app/scenario_command.h"
#include "app/scenario_runner.h"
#include "app/session_options.h"
#include "app/session_recording.h"
#include "app/sim_stage.h"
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
  SessionOptions session;
};

// What a recording of this program says of itself.
SessionRecordTarget RecordTarget(const Options& options, const std::string& front,
                                 const std::string& arguments = {}) {
  return SessionRecordTarget{options.session.record,
                             SessionHeader(kTitle, "simulated", front, arguments), &std::cerr};
}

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
  // Taken out of the arguments before this parser runs (session_options.h);
  // here for --help.
  const QCommandLineOption record(
      "record", "Also write the session (every call through the backend) to FILE.", "FILE");
  const QCommandLineOption replay(
      "replay", "Play the recorded session FILE back (with --command: that command).", "FILE");
  parser.addOptions({scenario, demo, trace, screenshot, command, history, record, replay});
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
  const bool replaying = !options->session.replay.empty();
  if (replaying && (!options->scenario.isEmpty() || options->demo || options->trace ||
                    !options->screenshot.isEmpty())) {
    std::fputs("--replay runs alone, or with --command and --history\n", stderr);
    return false;
  }
  if (options->has_command && options->scenario.isEmpty() && !replaying) {
    std::fputs("--command needs --scenario FILE or --replay FILE\n", stderr);
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> HistoryPath(const Options& options) {
  if (options.history.isEmpty()) return std::nullopt;
  return std::filesystem::path(options.history.toStdString());
}

int RunReplayMode(const Options& options) {
  ReplayRequest request;
  request.path = options.session.replay;
  if (options.has_command) request.command = options.command.toStdString();
  const std::optional<std::filesystem::path> history = HistoryPath(options);
  request.run_command = [&history](const std::string& arguments, CommandHost& host) {
    return RunCommandOnHost(arguments, host, history, std::cout, std::cerr);
  };
  request.end_process_at_mismatch = true;
  return RunReplay(request, std::cout, std::cerr);
}

int RunScenarioMode(const Options& options) {
  // The file is checked before anything else starts, so a bad one gets its
  // one error line and nothing else.
  sim::Scenario scenario;
  const bool loaded =
      options.demo ? LoadScenarioText(kDemoScenario, &scenario, std::cerr)
                   : LoadScenarioFile(options.scenario.toStdString(), &scenario, std::cerr);
  if (!loaded) return kScenarioErrorStatus;
  const bool recording = !options.session.record.empty();
  if (options.has_command) {
    const std::string arguments = options.command.toStdString();
    const SessionRecordTarget target = RecordTarget(options, "command", arguments);
    return RunScenarioCommand(scenario, arguments, HistoryPath(options), std::cout, std::cerr,
                              recording ? &target : nullptr);
  }
  // The runner drives the window's logic itself: no window, no display.
  const SessionRecordTarget target = RecordTarget(options, "scenario");
  ScenarioRunner runner(scenario, options.trace, std::cout,
                        std::make_unique<SimStage>(scenario, recording ? &target : nullptr));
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
  sim::SimBus& bus = *sim::SimulatedBus(*backend);
  std::optional<WindowRecording> recording;
  if (!options.session.record.empty()) recording.emplace(*backend, RecordTarget(options, "window"));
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
    // Both placed before either is shown, so the panel opens beside the
    // window instead of over it.
    if (options.screenshot.isEmpty()) panel.PlaceBeside(form);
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
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string error;
  if (!TakeSessionOptions(&arguments, /*replay_allowed=*/true, &options.session, &error)) {
    std::fprintf(stderr, "%s: %s\n", kTitle, error.c_str());
    return kUsageStatus;
  }
  std::vector<char*> rest{argv[0]};
  for (std::string& argument : arguments) rest.push_back(argument.data());
  int rest_count = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  if (!ParseOptions(rest_count, rest.data(), &options)) return kUsageStatus;
  if (!options.session.replay.empty()) return RunReplayMode(options);
  if (!options.scenario.isEmpty() || options.demo) {
    return RunScenarioMode(options);
  }
  return RunInteractive(rest_count, rest.data(), options);
}
