// kvr7-update: the updater on real devices, through the backend the build
// has for them (SetupAPI, device notifications, the legacy driver, WinUSB).
// Without arguments it opens the window; the command line answers
// everything else, as on Linux. --record FILE (taken out first) writes the
// window's or the command's session, as on Linux.
//
// Built twice from this file: kvr7-update.exe, a window program (a double
// click opens no console), and its console twin kvr7-update.com
// (KV_CONSOLE_TWIN), which cmd.exe and PowerShell start when the user types
// `kvr7-update`: they wait for it, and its standard streams are the
// console's or the pipe's.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/command_line.h"
#include "app/core/language.h"
#include "app/core/session_options.h"
#include "app/core/session_recording.h"
#include "app/win32/diagnostics_file.h"
#include "app/win32/win_command_host.h"
#include "app/win32/win_program.h"
#include "app/win32/window_program.h"
#include "platform/backend.h"
#include "platform/record/session_recorder.h"

#include <windows.h>

namespace {

const char* const kTitle = "kvr7-update";

}  // namespace

int main() {
  SetLanguage(SystemLanguage());
  std::vector<std::string> arguments = Utf8Arguments();
  const bool had_arguments = !arguments.empty();
  if (had_arguments) {
#ifndef KV_CONSOLE_TWIN
    UseParentConsoleForMissingStreams();
#endif
  }
  SessionOptions session;
  std::string error;
  if (!TakeSessionOptions(&arguments, /*replay_allowed=*/false, &session, &error)) {
    std::fprintf(stderr, "%s: %s\n%s\n", kTitle, error.c_str(), Tr(kMoreInformation));
    return exit_status::kUsage;
  }
  const bool recording = !session.record.empty();
  if (!arguments.empty()) {
    CommandConsole console;
    UseBinaryStandardStreams();
    std::vector<const char*> argv{kTitle};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    CommandEnvironment environment = StandardCommandEnvironment(console);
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
        return RecordInterrupts(std::make_unique<WinCommandHost>(std::move(recorder)), kept);
      };
    }
    if (const std::optional<int> status =
            RunCommandLine(static_cast<int>(argv.size()), argv.data(), environment)) {
      return *status;
    }
  }
#ifdef KV_CONSOLE_TWIN
  // Typed without arguments: the window, and the shell's console stays the
  // shell's; started from the desktop, its own console goes away.
  ReleaseOwnConsole();
#endif
  // What the Linux window prints to standard error goes where support can
  // read it.
  DiagnosticsCapture diagnostics{DiagnosticsFile(DiagnosticsFile::DefaultPath())};
  std::unique_ptr<platform::Backend> backend = platform::CreateBackend();
  std::optional<WindowRecording> window_recording;
  if (recording) {
    window_recording.emplace(*backend, SessionRecordTarget{session.record,
                                                           SessionHeader(kTitle, "devices", "window"),
                                                           &std::cerr});
  }
  return RunUpdaterWindow(kTitle, window_recording ? window_recording->backend() : *backend,
                          SW_SHOWDEFAULT);
}
