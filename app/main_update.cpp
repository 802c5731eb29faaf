// kvr7-update: the updater for real devices, on the backend the build links
// for them (on Linux: libudev for discovery and hot-plug, libusb for the
// generic driver). Without arguments it opens the window; the command line
// answers everything else.
#include <QApplication>
#include <iostream>
#include <memory>
#include <optional>

#include "app/command_line.h"
#include "app/event_loop_bridge.h"
#include "app/history_recorder.h"
#include "app/posix_command_host.h"
#include "app/program_entry.h"
#include "app/updater_form.h"
#include "platform/backend.h"

namespace {

const char* const kTitle = "kvr7-update";

}  // namespace

int main(int argc, char** argv) {
  // Before any QApplication: --help, --version and the commands need no
  // display.
  if (const std::optional<int> status =
          RunCommandLine(argc, argv, StandardCommandEnvironment())) {
    return *status;
  }
  QApplication app(argc, argv);
  InstallDialogMessageBoxSink();
  return RunGuardedEntry(kTitle, [] {
    std::unique_ptr<platform::Backend> backend = platform::CreateBackend();
    platform::InstalledBackend installed(*backend);

    // Device changes become queued device-change messages through the
    // backend's hook; the bridge dispatches them from the top-level loop,
    // ProcessMessages inside the updater's own waits.
    EventLoopBridge bridge(/*dispatch_from_loop=*/true);
    bridge.WatchBackend(*backend);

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
