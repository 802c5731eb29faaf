// HistoryRecorder: the outcome observer that appends what was done to the
// history file: every check that reached one device (its path, product,
// firmware and verdict) and every update. A check that found no device, or
// several, concerns no device and is not kept.
//
// A history that cannot be written never stops anything: the record is
// dropped and one warning goes to `warnings` (standard error), the first
// time only.
#pragma once

#include <functional>
#include <ostream>

#include "app/core/history_file.h"
#include "app/core/history_record.h"
#include "app/core/updater_outcome.h"

class HistoryRecorder : public UpdaterOutcomeObserver {
 public:
  using Now = std::function<TimePoint()>;

  // `now` gives the records' time; the system clock when empty.
  HistoryRecorder(HistoryFile file, std::ostream& warnings, Now now = {});

  void CheckFinished(const CheckOutcome& outcome) override;
  void UpdateFinished(const UpdateOutcome& outcome) override;
  // Any other record (a device's result in a batch), under the same rules.
  void Append(const JsonObject& record) { Write(record); }

  const HistoryFile& file() const { return file_; }
  bool warned() const { return warned_; }

 private:
  void Write(const JsonObject& record);
  TimePoint Time() const;

  HistoryFile file_;
  std::ostream& warnings_;
  Now now_;
  bool warned_ = false;
};
