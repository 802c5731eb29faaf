/*
 * Gives each finished device a number and a time and passes the same result to the output, the
 * history and the CSV report. CheckEnded and UpdateEnded build the result and hand it to Add, the
 * one place that counts. Rows are dropped until OpenCsv has opened a file. The reason is fetched
 * when an outcome arrives, so the session's view must show that outcome's status by then.
 */
#include "app/cli/result_report.h"

#include <cerrno>
#include <cstring>

#include "app/cli/command_output.h"
#include "app/cli/command_view.h"
#include "app/core/history_recorder.h"
#include "app/core/language.h"
#include "platform/strings.h"

ResultReport::ResultReport(CommandOutput& output, HistoryRecorder* history, bool utc,
                           Reason reason)
    : output_(output), history_(history), utc_(utc), reason_(std::move(reason)) {}

ResultReport::~ResultReport() = default;

bool ResultReport::OpenCsv(const std::filesystem::path& file, std::string* error) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> opened(std::fopen(file.string().c_str(), "wb"));
  if (!opened) {
    *error = TrF("%s lässt sich nicht zum Schreiben öffnen: %s",
                 {file.string(), std::strerror(errno)});
    return false;
  }
  csv_ = std::move(opened);
  csv_path_ = file;
  WriteRow(ReportHeader());
  // WriteRow returns nothing; a header that could not be written shows only in this flag.
  if (csv_warned_) {
    *error = TrF("%s lässt sich nicht schreiben", {file.string()});
    return false;
  }
  return true;
}

void ResultReport::CheckEnded(const CheckOutcome& outcome) {
  std::optional<DeviceResult> result = ResultOfCheck(outcome, reason_());
  if (result) Add(std::move(*result));
}

void ResultReport::UpdateEnded(const UpdateOutcome& outcome) {
  Add(ResultOfUpdate(outcome, reason_()));
}

void ResultReport::Add(DeviceResult result) {
  result.number = ++count_;
  // Taken once, so that the event's time and the local time in all three forms are the same
  // moment.
  const TimePoint time = output_.Time();
  result.local_time = ClockText(time, utc_);
  const JsonObject record = ResultRecord(result, time);
  output_.Event(record);
  output_.ResultLine(ResultLine(result));
  if (history_ != nullptr) history_->Append(record);
  WriteRow(ReportRow(result));
}

// A report that cannot be written does not stop the batch: one note, and
// the lines and the history still tell every result.
void ResultReport::WriteRow(const std::string& row) {
  // After the first failure no further row is tried, which keeps the note to one per report.
  if (!csv_ || csv_warned_) return;
  errno = 0;
  // A full disk may show only when the buffer is flushed, so the flush is part of the test.
  const bool written = std::fwrite(row.data(), 1, row.size(), csv_.get()) == row.size() &&
                       std::fflush(csv_.get()) == 0;
  if (written) return;
  csv_warned_ = true;
  output_.Note(TrF("kvr7-update: der Bericht %s lässt sich nicht schreiben: %s",
                   {csv_path_.string(), std::strerror(errno)}));
}

ResultReport::Reason ResultReasonOf(const CommandSession& session) {
  // Captures the session by reference: it must outlive the returned function. The status is read
  // at each call, not now.
  return [&session] {
    const UpdaterStatus& status = session.view().status();
    if (status.kind != StatusKind::kFailed) return FailureReasonText{};
    return FailureReasonText{platform::Narrow(status.text), status.reason};
  };
}

void TellLastResult(const CommandSession& session, ResultReport& results) {
  // An update follows a check of the same session, so the update is looked at first and the device
  // gets one line, not two.
  if (session.last_update()) {
    results.UpdateEnded(*session.last_update());
  } else if (session.last_check()) {
    results.CheckEnded(*session.last_check());
  }
}
