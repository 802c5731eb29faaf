// CommandOutput: how the command line writes what happens. Human form: the
// log's lines as the window shows them and the commands' own short texts on
// standard output; on a terminal also the running update's progress as one
// line on standard error that is redrawn in place (body transfer in per
// cent, reconnection waits as a countdown). JSON form: one object per line
// on standard output for every event, each with "time" and "event" first;
// nothing else goes there.
//
// Standard error carries the notes for the person at the terminal, in both
// forms.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "app/core/history_record.h"
#include "app/core/updater_status.h"
#include "platform/types.h"
#include "update/update_progress.h"

class CommandOutput {
 public:
  using Now = std::function<TimePoint()>;

  // `terminal_progress`: draw the progress line on `err` (human form only).
  CommandOutput(std::ostream& out, std::ostream& err, bool json, bool terminal_progress, Now now);

  bool json() const { return json_; }
  TimePoint Time() const { return now_(); }

  // One complete line of the log: the line itself, or a "log" event.
  void LogLine(const UnicodeString& line);
  // JSON form: writes the object (made with NewEvent) as one line.
  void Event(const JsonObject& object);
  JsonObject NewEvent(const char* name) const { return EventObject(Time(), name); }
  // Human form: one line of the command's own text on standard output.
  void Text(const std::string& line);
  // A line for the person on standard error, in both forms.
  void Note(const std::string& line);
  // A failed check or update: the status line's text as a note and, in
  // JSON form, a "failure" event with the reason's token and that text.
  // Nothing for a status that is not a failure.
  void Failure(const UpdaterStatus& status);
  // Where the running update procedure stands.
  void Progress(const UpdateProgress& progress);

  // Human form: one device's result line, printed also when quiet.
  void ResultLine(const std::string& line);
  // Quiet: of the human form's standard output only the result lines, and
  // no progress line; `keep_log` keeps the log's lines beside them.
  void SetQuiet(bool quiet, bool keep_log);

  // JSON name of a step: "sending_body", "waiting_removal", ...
  static const char* StepName(UpdateStep step);

 private:
  void DrawProgress(const UpdateProgress& progress);
  void EndProgressLine();

  std::ostream& out_;
  std::ostream& err_;
  const bool json_;
  const bool terminal_progress_;
  Now now_;
  bool quiet_ = false;
  bool quiet_keeps_log_ = false;
  bool progress_shown_ = false;
  bool step_known_ = false;
  UpdateStep last_step_ = UpdateStep::kPreparing;
};
