// Guards a running update against Windows itself: while it runs, the window
// blocks shutdown and log-off with a reason Windows shows the user
// ("Firmware-Update läuft …"; the window then answers WM_QUERYENDSESSION
// with FALSE), and the system is kept from sleeping. Both end with the
// update. A device left half-flashed by a shutdown or a sleep in the middle
// of its transfer may no longer start.
//
// The system calls go through a table so that tests can watch them; the
// production table is the real functions.
#pragma once

#include <cstdint>

#include "app/core/language.h"

struct HWND__;

class UpdateSessionGuard {
 public:
  // ShutdownBlockReasonCreate, ShutdownBlockReasonDestroy and
  // SetThreadExecutionState, as the system declares them.
  struct SystemCalls {
    int (*block_reason_create)(HWND__* window, const wchar_t* reason);
    int (*block_reason_destroy)(HWND__* window);
    uint32_t (*set_execution_state)(uint32_t flags);
  };
  static const SystemCalls& RealCalls();

  // The text Windows shows beside the window's name in the list of
  // programs that block shutdown (in the run's language).
  static constexpr char kReason[] = N_("Firmware-Update läuft …");

  explicit UpdateSessionGuard(const SystemCalls& calls = RealCalls()) : calls_(&calls) {}
  // Ends the guard if it is active.
  ~UpdateSessionGuard();
  UpdateSessionGuard(const UpdateSessionGuard&) = delete;
  UpdateSessionGuard& operator=(const UpdateSessionGuard&) = delete;

  // Starts (`running` true) or ends the guard for `window`; does nothing
  // when it already is so. UI thread.
  void Follow(HWND__* window, bool running);
  bool Active() const { return window_ != nullptr; }

 private:
  const SystemCalls* calls_;
  HWND__* window_ = nullptr;
};
