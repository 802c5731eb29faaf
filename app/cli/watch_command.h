// The batch mode, `kvr7-update watch`: waits for devices; each newly
// connected device is checked (the window's check, on every device change)
// and, when suitable, updated; then the next one is awaited. Ctrl+C ends it
// between two steps only: a check or an update that has begun runs to its
// end first. At the end a summary counts the devices: updated, not needed,
// unsuitable (and foreign), failed (the update, or the device did not
// answer).
//
// A device counts once per connection: the checks that follow while it
// stays plugged in (a second device comes and goes, a check after its
// update) neither count it again nor update it again. It is forgotten when
// its removal is notified, so a device plugged into the same port before
// the next check is new; a check that found no device, or another device
// on its own, forgets it as well.
#pragma once

#include <string>

#include "app/core/updater_core.h"
#include "app/core/updater_outcome.h"
#include "platform/types.h"

class CommandHost;
class CommandSession;
class ResultReport;

class WatchCommand : public UpdaterOutcomeObserver {
 public:
  // How long one top-level wait may last, in ms; the host returns earlier
  // when a device changes or an interrupt arrives.
  static constexpr uint32_t kWaitMs = 1000;

  // `filter`: only the devices it accepts are watched (all when empty).
  WatchCommand(CommandHost& host, CommandSession& session,
               UpdaterCore::DeviceFilter filter = {});
  ~WatchCommand() override;

  // Runs until interrupted; returns the exit status: 1 when a device
  // failed, else 3 when one was unsuitable or foreign, else 0.
  int Run();
  // "updated 2, not needed 1, ..." for the closing result event.
  std::string Outcome() const;

  void CheckFinished(const CheckOutcome& outcome) override;
  void UpdateFinished(const UpdateOutcome& outcome) override;
  void DeviceRemoved(const UnicodeString& path) override;

  // Told each device's result as it is counted (not owned; may be null).
  void SetResults(ResultReport* results) { results_ = results; }

  struct Tally {
    int updated = 0;
    int not_needed = 0;
    int unsuitable = 0;
    int failed = 0;
  };
  const Tally& tally() const { return tally_; }

 private:
  bool UpdateDue(const UpdaterCore& core) const;
  void PrintSummary();
  int Status() const;
  // What the batch came to, for scripts: "ok", "unsuitable" or "failed",
  // the token of the exit status.
  const char* SummaryToken() const;

  CommandHost& host_;
  CommandSession& session_;
  const UpdaterCore::DeviceFilter filter_;
  ResultReport* results_ = nullptr;
  Tally tally_;
  // The device counted last, while it stays connected.
  UnicodeString counted_path_;
  // It was found suitable and its update has not begun.
  bool update_waiting_ = false;
  CheckResult last_result_ = CheckResult::kNoDevice;
  UnicodeString last_path_;
};
