// The update engine's progress channel, beside its status lines: which step
// the running procedure is in, how far the body transfer has come and how
// long a reconnection wait may still take. Front ends draw it (a step text,
// a progress bar, a countdown); the log never shows it, so the log's lines
// stay exactly the procedures' own.
//
// What a receiver hears from one call of an update procedure: the steps in
// the order they run; during the body, done_bytes rising strictly from 0
// (one report per bulk write that moved data) to total_bytes when the body
// went out whole; during each wait, remaining_ms at its start (15000) and
// after every 100 ms poll that did not end it; last, exactly one kFinished.
//
// Unit-level state like the status callbacks: one receiver per process,
// unset at start. UI thread only; the callback runs synchronously and must
// not call back into the running procedure.
#pragma once

#include <cstdint>

#include "usb/bound_method.h"
#include "usb/kv_export.h"

enum class UpdateStep : int {
  kPreparing,        // program state, swap preparation, restart into the loader
  kSendingHeader,    // the image header by control request
  kSendingBody,      // the body by bulk OUT: done_bytes of total_bytes
  kVerifying,        // status poll and the device's check values
  kActivating,       // timer, swap close, the request that starts the firmware
  kWaitingRemoval,   // waiting for the device to leave the bus: remaining_ms
  kWaitingReturn,    // waiting for it to come back: remaining_ms
  kReadingState,     // reopened; reading the program state
  kFinished,         // the procedure has ended; result holds its code
};

struct UpdateProgress {
  UpdateStep step = UpdateStep::kPreparing;
  // kSendingBody: bytes of the body the data phase has written so far, and
  // the body's length. Zero otherwise.
  uint64_t done_bytes = 0;
  uint64_t total_bytes = 0;
  // kWaitingRemoval, kWaitingReturn: milliseconds left before the wait gives
  // up. Zero otherwise.
  uint32_t remaining_ms = 0;
  // kFinished: the procedure's result (0 or a negative code).
  int result = 0;
};

using ProgressCallback = BoundMethod<const UpdateProgress&>;

// Replaces the receiver; an unset callback switches progress reports off.
KVUSB_API void SetProgressCallback(ProgressCallback callback);
// Hands `progress` to the receiver, if one is set.
KVUSB_API void ReportProgress(const UpdateProgress& progress);
