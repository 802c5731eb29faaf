// kvr7-update: the updater for real devices, on the backend the build links
// for them (on Linux: libudev for discovery and hot-plug, libusb for the
// generic driver). Without arguments it opens the window; the command line
// answers everything else.
#include <QApplication>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/command_line.h"
#include "app/qt/event_loop_bridge.h"
#include "app/core/history_recorder.h"
#include "app/core/language.h"
#include "app/cli/posix_command_host.h"
#include "app/core/program_entry.h"
#include "app/core/session_options.h"
#include "app/core/session_recording.h"
#include "app/qt/updater_form.h"
#include "platform/backend.h"
#include "platform/record/session_recorder.h"

namespace {

const char* const kTitle = "kvr7-update";

}  // namespace

int main(int argc, char** argv) {
  // The user's language, unless --language (taken with the command line
  // below, before any of its texts) says otherwise.
  SetLanguage(SystemLanguage());
  // --record FILE, for the window and every command, is taken out first.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::optional<Language> language;
  SessionOptions session;
  std::string error;
  if (!TakeLanguageOption(&arguments, &language, &error)) {
    std::fprintf(stderr, "%s: %s\n%s\n", kTitle, error.c_str(), Tr(kMoreInformation));
    return exit_status::kUsage;
  }
  if (language) SetLanguage(*language);
  if (!TakeSessionOptions(&arguments, /*replay_allowed=*/false, &session, &error)) {
    std::fprintf(stderr, "%s: %s\n%s\n", kTitle, error.c_str(), Tr(kMoreInformation));
    return exit_status::kUsage;
  }
  std::vector<char*> rest{argv[0]};
  for (std::string& argument : arguments) rest.push_back(argument.data());
  int rest_count = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  const bool recording = !session.record.empty();

  // Before any QApplication: --help, --version and the commands need no
  // display.
  CommandEnvironment environment = StandardCommandEnvironment();
  if (recording) {
    const SessionRecordTarget target{session.record,
                                     SessionHeader(kTitle, "devices", "command",
                                                   JoinedArguments(arguments)),
                                     &std::cerr};
    environment.make_host = [target] {
      std::unique_ptr<platform::record::SessionRecorder> recorder =
          platform::record::SessionRecorder::Owning(platform::CreateBackend(), target.path,
                                                    target.header, *target.warnings);
      platform::record::SessionRecorder& kept = *recorder;
      return RecordInterrupts(CreateDeviceCommandHost(std::move(recorder)), kept);
    };
  }
  if (const std::optional<int> status = RunCommandLine(rest_count, rest.data(), environment)) {
    return *status;
  }
  QApplication app(rest_count, rest.data());
  InstallDialogMessageBoxSink();
  return RunGuardedEntry(kTitle, [&session, recording] {
    std::unique_ptr<platform::Backend> backend = platform::CreateBackend();
    std::optional<WindowRecording> window_recording;
    if (recording) {
      window_recording.emplace(
          *backend, SessionRecordTarget{session.record,
                                        SessionHeader(kTitle, "devices", "window"), &std::cerr});
    }
    platform::Backend& installed_backend =
        window_recording ? window_recording->backend() : *backend;
    platform::InstalledBackend installed(installed_backend);

    // Device changes become queued device-change messages through the
    // backend's hook; the bridge dispatches them from the top-level loop,
    // ProcessMessages inside the updater's own waits.
    EventLoopBridge bridge(/*dispatch_from_loop=*/true);
    bridge.WatchBackend(installed_backend);

    // What the window checks and updates goes into the history as well.
    HistoryRecorder history(HistoryFile(HistoryFile::DefaultPath()), std::cerr);
    SetUpdaterOutcomeObserver(&history);
    struct StopRecording {
      ~StopRecording() { SetUpdaterOutcomeObserver(nullptr); }
    } stop_recording;

    TForm1 form;
    Form1 = &form;
    // A logout, a closed terminal or Ctrl+C closes the window as the user
    // would: refused while an update runs, which it then ends with.
    bridge.CloseOnTerminationSignals([&form] { return CloseAndQuit(form); });
    form.FitIntoScreen();
    form.show();
    bridge.Exec();
    Form1 = nullptr;
  });
}
