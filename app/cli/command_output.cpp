/*
 * Writes what a command reports either as text for a person or as JSON lines, a choice fixed when
 * the object is made. JSON objects reach standard output through Event(), which does nothing in
 * the human form. The progress line is left on the terminal without a line break, so the human
 * form's writers and Note() call EndProgressLine() before they write. Progress() also remembers
 * the last step, which turns a stream of reports into one "step" event per change.
 */
#include "app/cli/command_output.h"

#include "app/core/language.h"
#include "platform/strings.h"

namespace {

// Clears the terminal line the cursor is on.
const char* const kEraseLine = "\r\033[K";

// Rounds down, so 100 appears only once everything is sent: 999 of 1000 bytes give 99. A total of
// 0 gives 0 instead of a division by zero.
unsigned Percent(uint64_t done, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<unsigned>(done * 100 / total);
}

// Whole seconds left, rounded up: a countdown never shows 0 while waiting.
unsigned SecondsLeft(uint32_t remaining_ms) { return (remaining_ms + 999) / 1000; }

}  // namespace

// The streams are kept as references and have to outlive this object. In JSON form the progress
// line is off whatever the caller asked for, so progress_shown_ stays false there.
CommandOutput::CommandOutput(std::ostream& out, std::ostream& err, bool json,
                             bool terminal_progress, Now now)
    : out_(out),
      err_(err),
      json_(json),
      terminal_progress_(terminal_progress && !json),
      now_(std::move(now)) {}

// These names go into the JSON output, which scripts read, so they are not translated.
const char* CommandOutput::StepName(UpdateStep step) {
  switch (step) {
    case UpdateStep::kPreparing:
      return "preparing";
    case UpdateStep::kSendingHeader:
      return "sending_header";
    case UpdateStep::kSendingBody:
      return "sending_body";
    case UpdateStep::kVerifying:
      return "verifying";
    case UpdateStep::kActivating:
      return "activating";
    case UpdateStep::kWaitingRemoval:
      return "waiting_removal";
    case UpdateStep::kWaitingReturn:
      return "waiting_return";
    case UpdateStep::kReadingState:
      return "reading_state";
    case UpdateStep::kFinished:
      return "finished";
  }
  return "unknown";
}

// Quiet has no effect on the JSON form, since that branch returns before the test. In human form
// the line is dropped only when quiet was set without keep_log.
void CommandOutput::LogLine(const UnicodeString& line) {
  if (json_) {
    JsonObject event = NewEvent("log");
    event["line"] = platform::Narrow(line);
    Event(event);
    return;
  }
  if (quiet_ && !quiet_keeps_log_) return;
  EndProgressLine();
  out_ << platform::Narrow(line) << '\n' << std::flush;
}

// Returning quietly in the human form lets callers send events without asking which form is
// active. The flush after each object lets a reader on a pipe see it at once.
void CommandOutput::Event(const JsonObject& object) {
  if (!json_) return;
  out_ << JsonLine(object) << '\n' << std::flush;
}

void CommandOutput::Text(const std::string& line) {
  if (json_ || quiet_) return;
  EndProgressLine();
  out_ << line << '\n' << std::flush;
}

// Unlike Text() it does not look at quiet_, because these lines are what quiet output consists of.
void CommandOutput::ResultLine(const std::string& line) {
  if (json_) return;
  EndProgressLine();
  out_ << line << '\n' << std::flush;
}

void CommandOutput::SetQuiet(bool quiet, bool keep_log) {
  quiet_ = quiet;
  quiet_keeps_log_ = keep_log;
}

// Standard output is flushed first so that, when both streams go to one terminal, earlier lines
// appear above the note.
void CommandOutput::Note(const std::string& line) {
  EndProgressLine();
  out_ << std::flush;
  err_ << line << '\n' << std::flush;
}

void CommandOutput::Failure(const UpdaterStatus& status) {
  // Lets a caller pass the status of any check or update without testing it first.
  if (status.kind != StatusKind::kFailed) return;
  const std::string text = platform::Narrow(status.text);
  if (json_) {
    JsonObject event = NewEvent("failure");
    event["reason"] = status.reason;
    event["text"] = text;
    Event(event);
  }
  Note(TrF("kvr7-update: %s", {text}));
}

// JSON: a "step" event whenever the step changes (the last one, "finished",
// with the procedure's result), a "progress" event for every report of the
// body transfer and of the waits. Terminal: the progress line.
void CommandOutput::Progress(const UpdateProgress& progress) {
  if (json_) {
    // Body reports at 0, 500 and 1000 of 1000 bytes give one "step" event and three "progress"
    // events. step_known_ is needed because last_step_ starts as kPreparing, so a first report of
    // that step would otherwise look like no change.
    if (!step_known_ || progress.step != last_step_) {
      JsonObject step = NewEvent("step");
      step["step"] = StepName(progress.step);
      if (progress.step == UpdateStep::kFinished) step["result"] = progress.result;
      Event(step);
    }
    if (progress.step == UpdateStep::kSendingBody) {
      JsonObject event = NewEvent("progress");
      event["step"] = StepName(progress.step);
      event["done_bytes"] = progress.done_bytes;
      event["total_bytes"] = progress.total_bytes;
      event["percent"] = Percent(progress.done_bytes, progress.total_bytes);
      Event(event);
    } else if (progress.step == UpdateStep::kWaitingRemoval ||
               progress.step == UpdateStep::kWaitingReturn) {
      JsonObject event = NewEvent("progress");
      event["step"] = StepName(progress.step);
      event["remaining_ms"] = progress.remaining_ms;
      Event(event);
    }
  } else if (terminal_progress_ && !quiet_) {
    DrawProgress(progress);
  }
  // Forgetting the step after kFinished makes the next procedure announce its first step again,
  // whichever it is.
  step_known_ = progress.step != UpdateStep::kFinished;
  last_step_ = progress.step;
}

// Each case only builds the text; the drawing happens once below. kFinished has none, so it clears
// the line and returns.
void CommandOutput::DrawProgress(const UpdateProgress& progress) {
  std::string text;
  switch (progress.step) {
    case UpdateStep::kPreparing:
      text = Tr("Gerät wird vorbereitet ...");
      break;
    case UpdateStep::kSendingHeader:
      text = Tr("Firmware-Kopf wird übertragen ...");
      break;
    case UpdateStep::kSendingBody:
      text = TrF("Firmware wird übertragen: %s %% (%s von %s Bytes)",
                 {std::to_string(Percent(progress.done_bytes, progress.total_bytes)),
                  std::to_string(progress.done_bytes), std::to_string(progress.total_bytes)});
      break;
    case UpdateStep::kVerifying:
      text = Tr("Übertragung wird geprüft ...");
      break;
    case UpdateStep::kActivating:
      text = Tr("Neue Firmware wird gestartet ...");
      break;
    case UpdateStep::kWaitingRemoval:
      // The seconds are rounded up: 1500 ms show as 2, 1 ms as 1, and only 0 ms as 0.
      text = TrF("Warten auf den Neustart des Geräts: %s s",
                 {std::to_string(SecondsLeft(progress.remaining_ms))});
      break;
    case UpdateStep::kWaitingReturn:
      text = TrF("Warten auf die Rückkehr des Geräts: %s s",
                 {std::to_string(SecondsLeft(progress.remaining_ms))});
      break;
    case UpdateStep::kReadingState:
      text = Tr("Zustand des Geräts wird gelesen ...");
      break;
    case UpdateStep::kFinished:
      EndProgressLine();
      return;
  }
  // The log's lines go to standard output, perhaps the same terminal: it
  // is written out before the line is drawn over.
  out_ << std::flush;
  // Erasing first matters when the new text is shorter than the old one, whose end would stay
  // visible. Without a line break the cursor stays on this line for the next redraw.
  err_ << kEraseLine << text << std::flush;
  progress_shown_ = true;
}

// Does nothing unless a line was drawn, which keeps the escape sequence out of a standard error
// that is redirected to a file.
void CommandOutput::EndProgressLine() {
  if (!progress_shown_) return;
  err_ << kEraseLine << std::flush;
  progress_shown_ = false;
}
