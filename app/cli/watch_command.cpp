/*
 * Runs the batch as a loop that waits, dispatches and starts updates, while the core reports back
 * through the observer callbacks. CheckFinished counts a device once by keeping its path in
 * counted_path_ and sets update_waiting_ for a suitable one. UpdateDue reads that state, and
 * UpdateFinished adds the update's outcome to the tally. The command is the session's listener
 * from construction to destruction, so the session must outlive it.
 */
#include "app/cli/watch_command.h"

#include "app/cli/command_host.h"
#include "app/cli/command_runner.h"
#include "app/cli/command_view.h"
#include "app/core/language.h"
#include "app/cli/result_report.h"
#include "app/core/updater_core.h"

WatchCommand::WatchCommand(CommandHost& host, CommandSession& session,
                           UpdaterCore::DeviceFilter filter)
    : host_(host), session_(session), filter_(std::move(filter)) {
  session_.SetListener(this);
}

WatchCommand::~WatchCommand() { session_.SetListener(nullptr); }

int WatchCommand::Run() {
  session_.output().Note(Tr("kvr7-update: warte auf Geräte; Strg+C beendet."));
  {
    // Construction runs the first check: a device plugged in already is
    // the first of the batch.
    UpdaterCore core(session_.view(), filter_);
    while (!host_.Interrupted()) {
      if (UpdateDue(core)) {
        // Cleared before the update starts: each counted device gets one attempt. Left set, it
        // could make UpdateDue true again on the next pass and start a second update.
        update_waiting_ = false;
        core.Button_UpdateFWClick();
        continue;
      }
      host_.WaitForNotifications(kWaitMs);
      // An interrupt during the wait ends the loop before anything more is dispatched, so no new
      // step begins.
      if (host_.Interrupted()) break;
      DispatchTopLevel();
    }
  }
  // The scope above has destroyed the core before the tally is printed.
  PrintSummary();
  return Status();
}

// The last check left the counted device connected and suitable, and its
// update has not begun.
bool WatchCommand::UpdateDue(const UpdaterCore& core) const {
  // The flag alone is not enough. If a second device is plugged in before the update starts, the
  // check reports several devices and the flag stays set; the update then waits until a check
  // finds the counted device suitable on its own.
  return update_waiting_ && last_result_ == CheckResult::kSuitable &&
         last_path_ == counted_path_ && session_.view().update_enabled() &&
         core.HasDevice() && !core.IsUpdateRunning();
}

void WatchCommand::CheckFinished(const CheckOutcome& outcome) {
  // Stored ahead of the early returns, because UpdateDue needs the latest check even when it
  // counts nothing.
  last_result_ = outcome.result;
  last_path_ = outcome.device.path;
  if (outcome.result == CheckResult::kNoDevice) {
    counted_path_.clear();
    update_waiting_ = false;
    return;
  }
  // Several devices: the check refused them all, as the window does; the
  // counted one may still be among them.
  if (!CheckFoundOneDevice(outcome.result)) return;
  // The same connection again: the tally and a waiting update stay as they are.
  if (outcome.device.path == counted_path_) return;
  counted_path_ = outcome.device.path;
  update_waiting_ = false;
  if (results_ != nullptr) results_->CheckEnded(outcome);
  switch (outcome.result) {
    case CheckResult::kSuitable:
      // Not tallied yet; UpdateFinished counts the device as updated or failed. If the batch is
      // interrupted before the update starts, the device is missing from the summary.
      update_waiting_ = true;
      break;
    case CheckResult::kNotRequired:
      ++tally_.not_needed;
      break;
    case CheckResult::kForeignProduct:
    case CheckResult::kUnsuitable:
      ++tally_.unsuitable;
      break;
    default:  // the device did not answer
      ++tally_.failed;
      break;
  }
}

// Interface paths differ in case between a notification and a listing on
// Windows; the check keeps them in lower case.
void WatchCommand::DeviceRemoved(const UnicodeString& path) {
  // Equal lengths keep the index below valid for both paths.
  if (counted_path_.empty() || path.size() != counted_path_.size()) return;
  for (size_t k = 0; k < path.size(); ++k) {
    // Folds A to Z only; other characters must match exactly.
    const auto lower = [](char16_t c) {
      return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    if (lower(path[k]) != lower(counted_path_[k])) return;
  }
  counted_path_.clear();
  update_waiting_ = false;
}

void WatchCommand::UpdateFinished(const UpdateOutcome& outcome) {
  if (results_ != nullptr) results_->UpdateEnded(outcome);
  if (outcome.updated) {
    ++tally_.updated;
  } else {
    ++tally_.failed;
  }
}

// Fixed English wording, unlike the summary line, which is translated.
std::string WatchCommand::Outcome() const {
  return "updated " + std::to_string(tally_.updated) + ", not needed " +
         std::to_string(tally_.not_needed) + ", unsuitable " +
         std::to_string(tally_.unsuitable) + ", failed " + std::to_string(tally_.failed);
}

void WatchCommand::PrintSummary() {
  CommandOutput& output = session_.output();
  JsonObject event = output.NewEvent("summary");
  event["updated"] = tally_.updated;
  event["not_needed"] = tally_.not_needed;
  event["unsuitable"] = tally_.unsuitable;
  event["failed"] = tally_.failed;
  event["result"] = SummaryToken();
  session_.view().Flush();
  output.Event(event);
  output.Text(TrF("Zusammenfassung: %s aktualisiert, %s nicht nötig, %s ungeeignet, "
                  "%s fehlgeschlagen",
                  {std::to_string(tally_.updated), std::to_string(tally_.not_needed),
                   std::to_string(tally_.unsuitable), std::to_string(tally_.failed)}));
}

// A failure outranks an unsuitable device: five updated, one unsuitable and one failed give
// "failed". Status() tests in the same order, and the two must be changed together.
const char* WatchCommand::SummaryToken() const {
  if (tally_.failed > 0) return "failed";
  if (tally_.unsuitable > 0) return "unsuitable";
  return "ok";
}

int WatchCommand::Status() const {
  if (tally_.failed > 0) return exit_status::kFailed;
  if (tally_.unsuitable > 0) return exit_status::kUnsuitable;
  return exit_status::kSuccess;
}
