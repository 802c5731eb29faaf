/*
 * Turns what the updater core reports into the command's output: log text through a one-line
 * buffer, outcomes through the observer callbacks. View and session write to the same
 * CommandOutput, so the session flushes the view before it writes an event, which keeps log text
 * ahead of the event it led to. A check's outcome is first converted to a ListedDevice, so that
 * checks and the device list share one event form.
 */
#include "app/cli/command_view.h"

#include "app/core/updater_core.h"
#include "platform/strings.h"

// A value that is not known is written as null rather than left out, so a reader finds the same
// keys for every device: a product_id of -1, for example, gives a null "product_id".
JsonObject DeviceEvent(const CommandOutput& output, const ListedDevice& device) {
  JsonObject event = output.NewEvent("device");
  event["path"] = platform::Narrow(device.path);
  event["port"] = device.port.empty() ? JsonObject() : JsonObject(PrintableDeviceText(device.port));
  event["serial"] =
      device.serial.empty() ? JsonObject() : JsonObject(PrintableDeviceText(device.serial));
  event["driver"] = device.driver_kind == 1 ? "winusb" : "legacy";
  event["product_id"] = device.product_id >= 0 ? JsonObject(device.product_id) : JsonObject();
  event["firmware"] = device.firmware.known ? JsonObject(device.firmware.Text()) : JsonObject();
  event["firmware_date"] = device.firmware.known
                               ? JsonObject(PrintableDeviceText(device.firmware.date))
                               : JsonObject();
  event["board_revision"] =
      device.board_revision >= 0 ? JsonObject(device.board_revision) : JsonObject();
  // The sign is tested before the cast: the -1 of an unread revision would otherwise become 255
  // and be looked up as a real one.
  event["board"] = device.board_revision >= 0
                       ? JsonObject(platform::Narrow(UpdaterCore::BoardRevisionName(
                             static_cast<uint8_t>(device.board_revision))))
                       : JsonObject();
  event["verdict"] = CheckResultName(device.verdict);
  event["code"] = device.code;
  return event;
}

ListedDevice DeviceOfCheck(const CheckOutcome& outcome) {
  ListedDevice device;
  device.path = outcome.device.path;
  device.port = outcome.device.port;
  device.serial = outcome.device.serial;
  device.driver_kind = outcome.device.driver_kind;
  device.product_id = outcome.device.product_id;
  device.firmware = outcome.device.firmware;
  device.board_revision = outcome.device.board_revision;
  device.verdict = outcome.result;
  device.code = outcome.code;
  return device;
}

void CommandView::LogCleared() { Flush(); }

void CommandView::LogLineAdded(const UnicodeString& line) {
  Flush();
  pending_ = line;
}

// Normally the held line grows by the appended text. Should a line already
// written be replaced, the new text follows as a line of its own.
void CommandView::LogLastLineReplaced(const UnicodeString& line) { pending_ = line; }

void CommandView::Flush() {
  // Taking the text out and emptying pending_ lets callers flush without asking first, and a line
  // goes out only once.
  if (!pending_) return;
  const UnicodeString line = std::move(*pending_);
  pending_.reset();
  output_.LogLine(line);
}

// The observer found here is put back by the destructor, so sessions that overlap must end in the
// reverse order of their creation.
CommandSession::CommandSession(CommandOutput& output, HistoryRecorder* history)
    : output_(output),
      view_(output),
      history_(history),
      previous_observer_(CurrentUpdaterOutcomeObserver()) {
  SetUpdaterOutcomeObserver(this);
}

CommandSession::~CommandSession() {
  view_.Flush();
  SetUpdaterOutcomeObserver(previous_observer_);
}

void CommandSession::CheckFinished(const CheckOutcome& outcome) {
  view_.Flush();
  if (CheckFoundOneDevice(outcome.result)) {
    output_.Event(DeviceEvent(output_, DeviceOfCheck(outcome)));
  }
  output_.Event(CheckRecord(outcome, output_.Time()));
  output_.Failure(view_.status());
  if (history_ != nullptr) history_->CheckFinished(outcome);
  // Stored before the listener is called, so a listener that asks for last_check() gets this
  // outcome and not the one before.
  last_check_ = outcome;
  if (listener_ != nullptr) listener_->CheckFinished(outcome);
}

void CommandSession::UpdateFinished(const UpdateOutcome& outcome) {
  view_.Flush();
  output_.Event(UpdateRecord(outcome, output_.Time()));
  output_.Failure(view_.status());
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

void CommandSession::DeviceRemoved(const UnicodeString& path) {
  if (listener_ != nullptr) listener_->DeviceRemoved(path);
}
