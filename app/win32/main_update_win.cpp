// kvr7-update: the updater on real devices, through the backend the build
// has for them (SetupAPI, device notifications, the legacy driver, WinUSB).
// Without arguments it opens the window; the command line answers
// everything else, as on Linux.
//
// Built twice from this file: kvr7-update.exe, a window program (a double
// click opens no console), and its console twin kvr7-update.com
// (KV_CONSOLE_TWIN), which cmd.exe and PowerShell start when the user types
// `kvr7-update`: they wait for it, and its standard streams are the
// console's or the pipe's.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/language.h"
#include "app/win32/diagnostics_file.h"
#include "app/win32/win_command_host.h"
#include "app/win32/win_program.h"
#include "app/win32/window_program.h"
#include "platform/backend.h"

#include <windows.h>

namespace {

const char* const kTitle = "kvr7-update";

}  // namespace

int main() {
  SetLanguage(SystemLanguage());
  const std::vector<std::string> arguments = Utf8Arguments();
  if (!arguments.empty()) {
#ifndef KV_CONSOLE_TWIN
    UseParentConsoleForMissingStreams();
#endif
    CommandConsole console;
    UseBinaryStandardStreams();
    std::vector<const char*> argv{kTitle};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    if (const std::optional<int> status = RunCommandLine(
            static_cast<int>(argv.size()), argv.data(), StandardCommandEnvironment(console))) {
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
  return RunUpdaterWindow(kTitle, *backend, SW_SHOWDEFAULT);
}
