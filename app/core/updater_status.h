// UpdaterStatus: what the updater is doing right now and why, in one line
// for the user, beside the log. The core computes it (StatusModel) from the
// device check's outcome, the update engine's progress reports and the
// failures it meets; every front end shows the same value. The log's lines
// never depend on it.
#pragma once

#include <string>

#include "platform/types.h"

enum class StatusKind {
  kIdle,     // nothing to do: no device, or one this updater leaves alone
  kWorking,  // a device check or an update is running
  kReady,    // a suitable device is connected; the update may be started
  kDone,     // the last update succeeded
  kFailed,   // the last check or update failed; `text` says why
};

struct UpdaterStatus {
  StatusKind kind = StatusKind::kIdle;
  // One line of German text: the current step, the countdown, the outcome
  // or the reason for a failure together with what to do.
  UnicodeString text;
  // The full diagnostic text behind `text` (for a tool tip): the last error
  // the USB layer recorded, its code and the result code. Empty when there
  // is nothing more to say.
  UnicodeString detail;
  // kFailed: the reason's token for scripts ("did-not-return",
  // "access-denied", ...); empty otherwise.
  std::string reason;
  // How much of the firmware body the device has taken, 0 to 100, while it
  // is being sent; never falls during one update. -1 outside the transfer.
  int percent = -1;
  // Whole seconds left before a reconnection wait gives up (rounded up);
  // -1 outside the waits.
  int seconds_left = -1;

  friend bool operator==(const UpdaterStatus&, const UpdaterStatus&) = default;
};
