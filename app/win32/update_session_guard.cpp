/*
 * Holds the shutdown block and the sleep block as a pair, with `window_` as the only record that
 * they are in force.
 */
#include "app/win32/update_session_guard.h"

#include "platform/strings.h"

#include <windows.h>

namespace {

int BlockReasonCreate(HWND window, const wchar_t* reason) {
  return ::ShutdownBlockReasonCreate(window, reason);
}
int BlockReasonDestroy(HWND window) { return ::ShutdownBlockReasonDestroy(window); }
uint32_t SetExecutionState(uint32_t flags) { return ::SetThreadExecutionState(flags); }

}  // namespace

const UpdateSessionGuard::SystemCalls& UpdateSessionGuard::RealCalls() {
  static const SystemCalls calls{&BlockReasonCreate, &BlockReasonDestroy, &SetExecutionState};
  return calls;
}

UpdateSessionGuard::~UpdateSessionGuard() { Follow(window_, false); }

void UpdateSessionGuard::Follow(HWND window, bool running) {
  // Repeated calls with an unchanged state end here, so callers may report the state as often as
  // they like.
  if (running == Active()) return;
  if (running) {
    if (window == nullptr) return;
    window_ = window;
    // Failing either leaves the update as it was without the guard: the
    // answer to WM_QUERYENDSESSION still refuses, without the reason.
    const UnicodeString reason = platform::Widen(Tr(kReason));
    calls_->block_reason_create(window_, reinterpret_cast<const wchar_t*>(reason.c_str()));
    // ES_CONTINUOUS makes the request last until this thread's next such call, so start and end
    // must come from the same thread.
    calls_->set_execution_state(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  } else {
    calls_->block_reason_destroy(window_);
    calls_->set_execution_state(ES_CONTINUOUS);
    // Cleared last, since the destroy call above still needs the handle.
    window_ = nullptr;
  }
}
