// The command line's view of the updater core and its observer of outcomes.
//
// CommandView writes each line of the log once it is complete: the update
// procedures finish a step line by appending its outcome to it ("... OK"),
// and a stream cannot take a line back, so the last line is held until the
// next one starts, the log is cleared or the check or update ends. What is
// written is therefore exactly the window's final text of every line.
//
// CommandSession installs itself as the process's outcome observer for its
// lifetime: it ends the view's pending line, writes the "device", "check"
// and "update" events (JSON form), the reason of a failed check or update
// as the window's status line gives it (a note, and a "failure" event), hands the outcome to the history, keeps the
// last outcomes for the exit status and passes them on to a listener (the
// watch loop's tally).
#pragma once

#include <optional>

#include "app/cli/command_output.h"
#include "app/cli/device_list.h"
#include "app/core/history_recorder.h"
#include "app/core/updater_outcome.h"
#include "app/core/updater_view.h"

// The "device" event: one device found, by `list` or by a check that
// identified one device. "verdict" is the check's result for it.
JsonObject DeviceEvent(const CommandOutput& output, const ListedDevice& device);
ListedDevice DeviceOfCheck(const CheckOutcome& outcome);

class CommandView : public UpdaterView {
 public:
  explicit CommandView(CommandOutput& output) : output_(output) {}

  void LogCleared() override;
  void LogLineAdded(const UnicodeString& line) override;
  void LogLastLineReplaced(const UnicodeString& line) override;
  void SetUpdateEnabled(bool enabled) override { update_enabled_ = enabled; }
  void ShowHeader(const UnicodeString&) override {}
  void ShowReleaseNote(const std::vector<UnicodeString>&) override {}
  void ShowBoardRevisionName(const UnicodeString&) override {}
  void ShowProgress(const UpdateProgress& progress) override { output_.Progress(progress); }
  void ShowStatus(const UpdaterStatus& status) override { status_ = status; }

  // Writes the held line, if any.
  void Flush();
  // Whether the window's update button would be enabled.
  bool update_enabled() const { return update_enabled_; }
  // The status line as the window would show it now.
  const UpdaterStatus& status() const { return status_; }

 private:
  CommandOutput& output_;
  UpdaterStatus status_;
  std::optional<UnicodeString> pending_;
  bool update_enabled_ = false;
};

class CommandSession : public UpdaterOutcomeObserver {
 public:
  // `history` may be null (no history kept).
  CommandSession(CommandOutput& output, HistoryRecorder* history);
  ~CommandSession() override;
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  CommandView& view() { return view_; }
  const CommandView& view() const { return view_; }
  CommandOutput& output() { return output_; }

  void CheckFinished(const CheckOutcome& outcome) override;
  void UpdateFinished(const UpdateOutcome& outcome) override;
  void DeviceRemoved(const UnicodeString& path) override;

  // The outcomes after this session's own handling (not owned; may be null).
  void SetListener(UpdaterOutcomeObserver* listener) { listener_ = listener; }

  const std::optional<CheckOutcome>& last_check() const { return last_check_; }
  const std::optional<UpdateOutcome>& last_update() const { return last_update_; }

  // The command's last event (JSON form): its exit status and what it came
  // to.
  void Result(int status, const std::string& outcome);

 private:
  CommandOutput& output_;
  CommandView view_;
  HistoryRecorder* history_;
  UpdaterOutcomeObserver* listener_ = nullptr;
  UpdaterOutcomeObserver* previous_observer_;
  std::optional<CheckOutcome> last_check_;
  std::optional<UpdateOutcome> last_update_;
};
