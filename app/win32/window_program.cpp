/*
 * Runs the updater's form and event loop on a given backend inside a guarded entry, and can drop
 * an unshared console.
 */
#include "app/win32/window_program.h"

#include "app/core/program_entry.h"
#include "app/win32/updater_form_win.h"
#include "app/win32/win_event_loop.h"
#include "platform/backend.h"
#include "platform/message_box.h"
#include "platform/win/win_message_box.h"

#include <windows.h>

int RunUpdaterWindow(const std::string& title, platform::Backend& backend, int show) {
  platform::InstalledBackend installed(backend);
  platform::SetMessageBoxSink(
      [](const UnicodeString& text, const UnicodeString& caption, uint32_t style) {
        // Form1 is looked up for each box, so one raised before it is set has no owner.
        return platform::WindowsMessageBoxSink(Form1 != nullptr ? Form1->Handle() : nullptr)(
            text, caption, style);
      });
  const int status = RunGuardedEntry(title, [&] {
    WinEventLoop loop(/*dispatch_from_loop=*/true);
    loop.WatchBackend(backend);
    TForm1 form;
    Form1 = &form;
    form.Show(show);
    loop.Exec();
    Form1 = nullptr;
  });
  platform::SetMessageBoxSink({});
  return status;
}

void ReleaseOwnConsole() {
  DWORD processes[2];
  // A count of 1 means only this process is attached; with a shell attached it is 2 or more, and 0
  // is a failure.
  if (::GetConsoleProcessList(processes, 2) == 1) ::FreeConsole();
}
