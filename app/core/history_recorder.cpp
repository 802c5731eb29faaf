/*
 * Turns finished checks and updates into JSON lines for the history file. Each record goes through
 * Write(), the one place that touches the file and the warning stream.
 */
#include "app/core/history_recorder.h"

#include <string>

#include "app/core/language.h"

HistoryRecorder::HistoryRecorder(HistoryFile file, std::ostream& warnings, Now now)
    : file_(std::move(file)), warnings_(warnings), now_(std::move(now)) {}

TimePoint HistoryRecorder::Time() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

void HistoryRecorder::CheckFinished(const CheckOutcome& outcome) {
  if (!CheckFoundOneDevice(outcome.result)) return;
  Write(CheckRecord(outcome, Time()));
}

void HistoryRecorder::UpdateFinished(const UpdateOutcome& outcome) {
  Write(UpdateRecord(outcome, Time()));
}

void HistoryRecorder::Write(const JsonObject& record) {
  std::string error;
  // Append() is evaluated first, so later records are still tried after a failure.
  if (file_.Append(JsonLine(record), &error) || warned_) return;
  warned_ = true;
  warnings_ << TrF("kvr7-update: die Historie wird nicht geführt: %s", {error}) << std::endl;
}
