// UpdaterView: what the updater's core tells its front end. The core owns
// the window's logic and state, the log's line list among them; a view only
// shows what it is told. Message boxes do not pass through here: the core
// shows them through the platform layer (platform::MessageBox); only the
// refusal to close does, since it comes while an update runs.
//
// Every call comes on the UI thread, synchronously, from inside the core's
// operations (also from inside the nested message processing of a device
// check or of an update procedure's waits). A view must not call back into
// the core's commands from these calls, and must not run a modal loop in
// them: the procedure's waits would stand still until it ended.
#pragma once

#include <vector>

#include "app/core/updater_status.h"
#include "platform/types.h"
#include "update/update_progress.h"

class UpdaterView {
 public:
  virtual ~UpdaterView() = default;

  // The progress log. The core's line list changed in one of three ways:
  // it was emptied, `line` became its new last line, or its last line was
  // replaced by `line` (a step line completed with its outcome).
  virtual void LogCleared() = 0;
  virtual void LogLineAdded(const UnicodeString& line) = 0;
  virtual void LogLastLineReplaced(const UnicodeString& line) = 0;

  // Whether "Neue Firmware laden" may be clicked.
  virtual void SetUpdateEnabled(bool enabled) = 0;

  // The fixed texts, given once at construction: the header that names the
  // carried firmware, and the release note's lines.
  virtual void ShowHeader(const UnicodeString& header) = 0;
  virtual void ShowReleaseNote(const std::vector<UnicodeString>& lines) = 0;

  // The connected board's revision name ("Rev06"), which the log never
  // shows; empty when no version report has named one since the last check
  // began. The Qt window puts it on the log's tool tip.
  virtual void ShowBoardRevisionName(const UnicodeString& name) = 0;

  // Where a running update procedure stands (step, body bytes, time left in
  // a wait). The log's lines are unaffected; a view that draws no progress
  // leaves this alone.
  virtual void ShowProgress(const UpdateProgress& /*progress*/) {}

  // What the updater is doing and why, in one line (with the diagnostic
  // text behind it): the step, the transfer's percentage, a wait's
  // countdown, a check's outcome, a failure's reason. Given whenever it
  // changes; the log's lines are unaffected.
  virtual void ShowStatus(const UpdaterStatus& /*status*/) {}

  // The user (or a termination signal) asked to close while an update runs,
  // and was refused: `text` says why. The update goes on while this is
  // shown, so a window shows it without a modal loop (a notice beside the
  // window). The default shows the platform's message box, which is modal
  // on the Win32 window.
  virtual void ShowCloseRefused(const UnicodeString& text);
};
