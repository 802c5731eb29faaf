#include "app/win32/win_event_loop.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/core/language.h"
#include "platform/backend.h"
#include "platform/message_queue.h"

// After the platform headers, whose constants its macros would rewrite.
#include <windows.h>

namespace {

std::exception_ptr g_kept_exception;
// The loop of the thread, for the backend timer's procedure.
WinEventLoop* g_loop = nullptr;
platform::Backend* g_watched_backend = nullptr;
// One wake-up message in flight at a time.
std::atomic<bool> g_wake_posted{false};

// Message that wakes the top-level loop for a platform message posted while
// the loop waits (from another thread, or from a window procedure the wait
// ran). It carries nothing: the loop looks at the queue. It goes to a
// message-only window, not to the thread: a modal loop (a message box, the
// system's loop while a window is moved or sized) takes thread messages and
// drops them, which would leave the flag set and every later wake-up
// unsent; a window message is dispatched by any loop, and the window's
// procedure clears the flag. The platform message itself waits for the
// top-level loop, which looks at the queue before it waits again.
constexpr UINT kWakeMessage = WM_APP + 0x4B37;
constexpr wchar_t kWakeWindowClass[] = L"KVR7EventLoopWake";

LRESULT CALLBACK WakeWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kWakeMessage) {
    g_wake_posted.store(false);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

HWND CreateWakeWindow() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &WakeWindowProc;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWakeWindowClass;
  ::RegisterClassExW(&window_class);  // already there from an earlier loop: fine
  return ::CreateWindowExW(0, kWakeWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           ::GetModuleHandleW(nullptr), nullptr);
}

// The single-shot timer for the watched backend's next due pump (none while
// nothing is due, so an idle loop sleeps in GetMessageW).
UINT_PTR g_backend_timer = 0;

void CALLBACK PumpBackend(HWND, UINT, UINT_PTR, DWORD);

// Sets the timer to the time the backend names; asked again after each pump
// and before the loop waits, since what the UI thread did may have changed it.
void ArmBackendTimer() {
  if (g_backend_timer != 0) {
    ::KillTimer(nullptr, g_backend_timer);
    g_backend_timer = 0;
  }
  platform::Backend* backend = g_watched_backend;
  if (backend == nullptr) return;
  const std::optional<uint32_t> due = backend->PumpDueInMs();
  if (!due) return;
  g_backend_timer = ::SetTimer(nullptr, 0, std::max<uint32_t>(*due, USER_TIMER_MINIMUM),
                               &PumpBackend);
}

void CALLBACK PumpBackend(HWND, UINT, UINT_PTR, DWORD) {
  platform::Backend* backend = g_watched_backend;
  if (backend != nullptr) WinEventLoop::Guard([backend] { backend->PumpNotifications(); });
  ArmBackendTimer();
}

// Translates and dispatches one Windows message; keyboard messages first go
// to the dialog handling of their top-level window (tab order, the default
// button).
void DispatchWindowsMessage(MSG& message) {
  if (message.message >= WM_KEYFIRST && message.message <= WM_KEYLAST &&
      message.hwnd != nullptr) {
    HWND root = ::GetAncestor(message.hwnd, GA_ROOT);
    if (root != nullptr && ::IsDialogMessageW(root, &message)) return;
  }
  ::TranslateMessage(&message);
  ::DispatchMessageW(&message);
}

}  // namespace

WinEventLoop::WinEventLoop(bool dispatch_from_loop)
    : dispatch_from_loop_(dispatch_from_loop) {
  g_loop = this;
  platform::MessageQueue& queue = platform::MessageQueue::Instance();
  queue.SetPumpHook([this] { PumpWindowsMessages(); });
  if (dispatch_from_loop_) {
    wake_window_ = CreateWakeWindow();
    if (wake_window_ == nullptr) {
      throw std::runtime_error(
          TrF("Das Weckfenster der Ereignisschleife ließ sich nicht anlegen (Systemfehler %s).",
              {std::to_string(::GetLastError())}));
    }
    g_wake_posted.store(false);
    queue.SetWakeup([this] { Wake(); });
  }
}

WinEventLoop::~WinEventLoop() {
  platform::MessageQueue& queue = platform::MessageQueue::Instance();
  queue.SetPumpHook({});
  if (dispatch_from_loop_) {
    queue.SetWakeup({});
    ::DestroyWindow(static_cast<HWND>(wake_window_));
    g_wake_posted.store(false);
  }
  g_watched_backend = nullptr;
  ArmBackendTimer();
  if (g_loop == this) g_loop = nullptr;
}

void WinEventLoop::WatchBackend(platform::Backend& backend) {
  g_watched_backend = &backend;
  ArmBackendTimer();
}

int WinEventLoop::Exec() {
  if (std::exception_ptr kept = TakeException()) std::rethrow_exception(kept);
  int exit_code = 0;
  while (TopLevelTurn(/*wait=*/true, &exit_code)) {
  }
  if (std::exception_ptr kept = TakeException()) std::rethrow_exception(kept);
  return exit_code;
}

bool WinEventLoop::RunUntil(const std::function<bool()>& done, uint32_t timeout_ms) {
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  int exit_code = 0;
  while (!done()) {
    if (::GetTickCount64() >= deadline) return false;
    if (!TopLevelTurn(/*wait=*/false, &exit_code)) {
      ::PostQuitMessage(exit_code);
      return done();
    }
    if (!::GetQueueStatus(QS_ALLINPUT) && !platform::MessageQueue::Instance().HasPending())
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
  return true;
}

// Platform messages first (those pending now; what they post waits for the
// next turn), then one Windows message. The loop waits for Windows messages
// only while no platform message is pending.
bool WinEventLoop::TopLevelTurn(bool wait, int* exit_code) {
  platform::MessageQueue& queue = platform::MessageQueue::Instance();
  if (dispatch_from_loop_ && queue.HasPending()) DispatchTopLevel();
  MSG message;
  const bool pending = dispatch_from_loop_ && queue.HasPending();
  if (wait && !pending) {
    ArmBackendTimer();
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == -1) {
      *exit_code = 1;
      return false;
    }
    if (got == 0) {
      *exit_code = static_cast<int>(message.wParam);
      return false;
    }
  } else if (!::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    return true;
  }
  if (message.message == WM_QUIT) {
    *exit_code = static_cast<int>(message.wParam);
    return false;
  }
  DispatchWindowsMessage(message);
  return true;
}

void WinEventLoop::Guard(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    if (!g_kept_exception) g_kept_exception = std::current_exception();
    ::PostQuitMessage(1);
  }
}

std::exception_ptr WinEventLoop::TakeException() {
  std::exception_ptr kept = g_kept_exception;
  g_kept_exception = nullptr;
  return kept;
}

bool WinEventLoop::HasException() { return g_kept_exception != nullptr; }

void WinEventLoop::DispatchTopLevel() {
  Guard([] { platform::MessageQueue::Instance().DispatchPending(); });
}

// The pump hook of ProcessMessages: painting, input, timers (the simulated
// bus's due events), the notification window's device changes. Platform
// messages are left to ProcessMessages, which dispatches them right after.
void WinEventLoop::PumpWindowsMessages() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    DispatchWindowsMessage(message);
  }
}

// Any thread. Coalesces: one wake-up in flight at a time.
void WinEventLoop::Wake() {
  if (g_wake_posted.exchange(true)) return;
  if (!::PostMessageW(static_cast<HWND>(wake_window_), kWakeMessage, 0, 0))
    g_wake_posted.store(false);
}
