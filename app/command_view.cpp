/*
 * Passes the updater's log lines and outcomes on to a command's output. CommandView holds back the
 * newest log line, since it may still be replaced, and writes it once another line, a clearing or
 * Flush() shows it is complete. CommandSession registers itself as the outcome observer while it
 * lives and flushes the view before each event, so that events follow the log lines that led to
 * them.
 */
#include "app/command_view.h"

void CommandView::LogCleared() { Flush(); }

void CommandView::LogLineAdded(const UnicodeString& line) {
  Flush();
  pending_ = line;
}

// Normally the held line grows by the appended text. Should a line already
// written be replaced, the new text follows as a line of its own.
void CommandView::LogLastLineReplaced(const UnicodeString& line) { pending_ = line; }

void CommandView::Flush() {
  if (!pending_) return;
  const UnicodeString line = std::move(*pending_);
  // Moving the text out leaves the optional engaged; without the reset the next flush would write
  // a line again.
  pending_.reset();
  output_.LogLine(line);
}

CommandSession::CommandSession(CommandOutput& output, HistoryRecorder* history)
    : output_(output),
      view_(output),
      history_(history),
      previous_observer_(CurrentUpdaterOutcomeObserver()) {
  // The previous observer was saved in the initializer list, before this call replaces it.
  // Sessions that nest have to end in reverse order for the restoring to work out.
  SetUpdaterOutcomeObserver(this);
}

CommandSession::~CommandSession() {
  view_.Flush();
  SetUpdaterOutcomeObserver(previous_observer_);
}

void CommandSession::CheckFinished(const CheckOutcome& outcome) {
  view_.Flush();
  output_.Event(CheckRecord(outcome, output_.Time()));
  if (history_ != nullptr) history_->CheckFinished(outcome);
  last_check_ = outcome;
  // The listener comes last, when the event is out, the history has been told and last_check_
  // holds this outcome.
  if (listener_ != nullptr) listener_->CheckFinished(outcome);
}

void CommandSession::UpdateFinished(const UpdateOutcome& outcome) {
  view_.Flush();
  output_.Event(UpdateRecord(outcome, output_.Time()));
  if (history_ != nullptr) history_->UpdateFinished(outcome);
  last_update_ = outcome;
  if (listener_ != nullptr) listener_->UpdateFinished(outcome);
}

void CommandSession::Result(int status, const std::string& outcome) {
  view_.Flush();
  JsonObject event = output_.NewEvent("result");
  event["status"] = status;
  event["outcome"] = outcome;
  output_.Event(event);
}
