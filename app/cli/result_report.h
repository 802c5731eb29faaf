// ResultReport: the result of each device a command finished with, told
// three ways: one line on standard output (a "device_result" event with
// --json), one row of the batch report when one is kept (`watch --report`),
// and one record of the history. The report is a CSV file written from its
// header on and flushed after every row, so a crash loses at most the
// device in progress.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/cli/device_result.h"

class CommandOutput;
class CommandSession;
class HistoryRecorder;

class ResultReport {
 public:
  // The failure reason to show for the outcome just told (the status
  // line's text, as the window shows it).
  using Reason = std::function<FailureReasonText()>;

  // `history` may be null. `utc`: times in UTC rather than local time.
  ResultReport(CommandOutput& output, HistoryRecorder* history, bool utc, Reason reason);
  ~ResultReport();
  ResultReport(const ResultReport&) = delete;
  ResultReport& operator=(const ResultReport&) = delete;

  // Starts the batch report at `file` (replaced if it exists) with its
  // header row. False, with the reason in `error`, when it cannot.
  bool OpenCsv(const std::filesystem::path& file, std::string* error);

  // A check that ended a device's turn, and an update; a check that does
  // not (no device, several, a suitable device) adds nothing.
  void CheckEnded(const CheckOutcome& outcome);
  void UpdateEnded(const UpdateOutcome& outcome);

  int count() const { return count_; }

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  void Add(DeviceResult result);
  void WriteRow(const std::string& row);

  CommandOutput& output_;
  HistoryRecorder* history_;
  const bool utc_;
  Reason reason_;
  int count_ = 0;
  std::unique_ptr<std::FILE, FileCloser> csv_;
  std::filesystem::path csv_path_;
  bool csv_warned_ = false;
};

// The failure reason the session's view shows at the moment it is asked:
// the status line's text when it tells a failure, else nothing.
ResultReport::Reason ResultReasonOf(const CommandSession& session);

// `update`'s one result line at its end: the update's outcome, else the
// check's where it ended the device's turn (nothing for no device, several,
// or a suitable device that was not updated).
void TellLastResult(const CommandSession& session, ResultReport& results);
