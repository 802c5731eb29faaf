#include "app/win32/win_command_host.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>

#include "app/core/history_file.h"
#include "app/win32/win_event_loop.h"
#include "platform/backend.h"
#include "platform/message_queue.h"

#include <io.h>
#include <windows.h>

namespace {

// Set by the control handler (a thread the system starts for it); read by
// the commands between their steps.
std::atomic<bool> g_interrupted{false};
// Auto-reset: set by the control handler and by posts to the platform queue
// from other threads, so that the top-level wait returns at once.
HANDLE g_wake_event = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
  g_interrupted.store(true);
  if (g_wake_event != nullptr) ::SetEvent(g_wake_event);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The console closes, the user logs off or the system shuts down: the
  // process ends as soon as a handler returns, so this one does not; the
  // command ends between its steps and the program exits, or the system
  // ends it after its grace period.
  ::Sleep(INFINITE);
  return TRUE;
}

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

bool IsMissing(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

// Reopens `stream` on the console device `name` and makes it the process's
// standard handle `which` too.
void ReopenOnConsole(std::FILE* stream, const char* name, const char* mode, DWORD which) {
  if (std::freopen(name, mode, stream) == nullptr) return;
  ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream))));
}

}  // namespace

WinCommandHost::WinCommandHost(std::unique_ptr<platform::Backend> backend)
    : backend_(std::move(backend)) {
  platform::Install(backend_.get());
  // The loop's pump hook dispatches the thread's Windows messages inside
  // the core's waits; platform messages are left to the commands.
  loop_ = std::make_unique<WinEventLoop>(/*dispatch_from_loop=*/false);
  loop_->WatchBackend(*backend_);
  g_interrupted.store(false);
  g_wake_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  platform::MessageQueue::Instance().SetWakeup([] {
    if (g_wake_event != nullptr) ::SetEvent(g_wake_event);
  });
  ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

WinCommandHost::~WinCommandHost() {
  ::SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
  platform::MessageQueue::Instance().SetWakeup({});
  loop_.reset();
  if (g_wake_event != nullptr) ::CloseHandle(g_wake_event);
  g_wake_event = nullptr;
  platform::Install(nullptr);
}

void WinCommandHost::WaitForNotifications(uint32_t timeout_ms) {
  // Asked again before each wait, as the window's loop does: what the
  // commands did may have changed when the backend wants its next pump.
  loop_->WatchBackend(*backend_);
  if (!Interrupted() && !platform::MessageQueue::Instance().HasPending()) {
    const DWORD count = g_wake_event != nullptr ? 1 : 0;
    ::MsgWaitForMultipleObjects(count, &g_wake_event, FALSE, timeout_ms, QS_ALLINPUT);
  }
  loop_->PumpWindowsMessages();
  // A notification handler that failed ends the command as it would end
  // the window's loop.
  if (WinEventLoop::HasException()) std::rethrow_exception(WinEventLoop::TakeException());
}

bool WinCommandHost::Interrupted() const { return g_interrupted.load(); }

std::unique_ptr<CommandHost> CreateDeviceCommandHost() {
  return std::make_unique<WinCommandHost>(platform::CreateBackend());
}

CommandConsole::CommandConsole() {
  output_code_page_ = ::GetConsoleOutputCP();
  if (output_code_page_ != 0) ::SetConsoleOutputCP(CP_UTF8);
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(error, &mode)) {
    error_mode_ = mode;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
      error_draws_sequences_ = true;
    } else if (::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
      // A console before Windows 10 refuses: it gets the plain lines a
      // redirected error stream gets.
      restore_error_mode_ = true;
      error_draws_sequences_ = true;
    }
  }
}

CommandConsole::~CommandConsole() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (restore_error_mode_) ::SetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), error_mode_);
  if (output_code_page_ != 0) ::SetConsoleOutputCP(output_code_page_);
}

void UseParentConsoleForMissingStreams() {
  const bool out = IsMissing(STD_OUTPUT_HANDLE);
  const bool err = IsMissing(STD_ERROR_HANDLE);
  const bool in = IsMissing(STD_INPUT_HANDLE);
  if (!out && !err) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (out) ReopenOnConsole(stdout, "CONOUT$", "w", STD_OUTPUT_HANDLE);
  if (err) ReopenOnConsole(stderr, "CONOUT$", "w", STD_ERROR_HANDLE);
  if (in) ReopenOnConsole(stdin, "CONIN$", "r", STD_INPUT_HANDLE);
}

CommandEnvironment StandardCommandEnvironment(const CommandConsole& console) {
  CommandEnvironment environment;
  environment.out = &std::cout;
  environment.err = &std::cerr;
  environment.in = &std::cin;
  // A console, not any character device: input from NUL is no user to ask.
  environment.in_is_terminal = IsConsole(STD_INPUT_HANDLE);
  environment.err_is_terminal = console.ErrorIsTerminal();
  environment.make_host = CreateDeviceCommandHost;
  environment.history_file = HistoryFile::DefaultPath();
  return environment;
}
