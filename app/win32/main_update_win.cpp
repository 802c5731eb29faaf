// kvr7-update.exe: the updater's window on real devices, through the
// backend the build has for them (SetupAPI, device notifications, the
// legacy driver, WinUSB). A window program: it takes no arguments.
#include <memory>

#include "app/win32/window_program.h"
#include "platform/backend.h"

#include <windows.h>

namespace {

const char* const kTitle = "kvr7-update";

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int show) {
  std::unique_ptr<platform::Backend> backend = platform::CreateBackend();
  return RunUpdaterWindow(kTitle, *backend, show);
}
