// The Windows window programs' common run: the updater's window on a
// backend, with message boxes shown by the system (MessageBoxW, owned by the
// window while it exists) and the program entry's exception guard.
#pragma once

#include <string>

namespace platform {
class Backend;
}  // namespace platform

// Installs `backend` (created on this thread, which becomes the UI thread)
// for the run, creates the main window (its first device check runs before
// it is shown), shows it as `show` asks (ShowWindow's value) and runs the
// top-level loop until the window closes. An exception that escapes is
// shown in a box captioned `title`. Returns 0, as the program entry does.
int RunUpdaterWindow(const std::string& title, platform::Backend& backend, int show);

// A console program started on a console of its own (from the desktop, not
// from a command prompt) lets that console go: the window is the program.
void ReleaseOwnConsole();
