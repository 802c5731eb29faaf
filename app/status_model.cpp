/*
 * Turns what happens during the device check and the update into one status for the user: a kind,
 * a German text, a diagnostic detail, a reason token and progress figures. The event methods
 * mostly rebuild status_ through Set, often by way of Working or Failed, and return a reference to
 * it, so the next event changes what a caller still holds. Failures are explained by the recorded
 * system error where that helps, else by the result code. UpdateStarted has to come before the
 * Progress reports of an update, because it resets the percentage and the step remembered between
 * them.
 */
#include "app/status_model.h"

#include <algorithm>

#include "platform/last_error.h"
#include "platform/strings.h"
#include "usb/kv_results.h"

namespace {

using platform::IntToStr;
using platform::Widen;

constexpr uint32_t kMillisecondsPerSecond = 1000;
constexpr int kFullPercent = 100;

// ---- texts -------------------------------------------------------------------
const char* const kSearching = "Suche nach einem Gerät …";
const char* const kNoDevice = "Kein Gerät gefunden. Bitte einen Kalvoro R7 anschließen.";
const char* const kSeveralDevicesSuffix =
    " Geräte angeschlossen. Bitte nur eines für das Update anschließen.";
const char* const kForeignProduct = "Das angeschlossene Gerät ist kein Kalvoro R7.";
// A prefix and its suffix enclose a value put in at run time. The blanks at their inner ends
// belong to the sentence, since the code that joins them adds none.
const char* const kNotRequiredPrefix = "Das Gerät hat Firmware ";
const char* const kNotRequiredSuffix = ": ein Update ist nicht nötig.";
const char* const kUnsuitable = "Dieses Gerät kann mit diesem Programm nicht aktualisiert werden.";
const char* const kUnsuitableBoardPrefix = "Dieses Gerät (Platine ";
const char* const kUnsuitableBoardSuffix = ") kann mit diesem Programm nicht aktualisiert werden.";
const char* const kReadyPrefix = "Bereit: Firmware ";
const char* const kReadyArrow = " → ";
const char* const kReadySuffix = ". Zum Starten „Neue Firmware laden“ klicken.";

const char* const kDoNotUnplug = "Bitte warten und das Gerät nicht trennen.";
const char* const kPreparing = "Update wird vorbereitet …";
const char* const kSending = "Firmware wird übertragen …";
const char* const kVerifying = "Übertragung wird geprüft …";
const char* const kActivating = "Neue Firmware wird aktiviert …";
// The seconds and kSecondsSuffix follow directly, so 12 seconds read "noch 12 s".
const char* const kRestarting = "Gerät startet neu … noch ";
const char* const kReturning = "Warten auf das neu gestartete Gerät … noch ";
const char* const kSecondsSuffix = " s";
const char* const kReadingState = "Gerät ist zurück, die neue Firmware wird geprüft …";

const char* const kSucceeded = "Update erfolgreich abgeschlossen.";
const char* const kSucceededPrefix = "Update erfolgreich: das Gerät läuft mit Firmware ";
const char* const kNotTheNewFirmwarePrefix = "Update fehlgeschlagen: das Gerät meldet Firmware ";
const char* const kNotTheNewFirmwareSuffix = " statt der neuen.";
const char* const kAnotherDevicePrefix =
    "Update fehlgeschlagen: ein anderes Gerät ist zurückgekommen (Seriennummer ";
const char* const kAnotherDeviceInstead = " statt ";
const char* const kAnotherDeviceSuffix = "). Das aktualisierte Gerät wieder anschließen.";

// Failure leads; the reason follows after a blank.
const char* const kSearchFailedLead = "Gerätesuche fehlgeschlagen:";
const char* const kTypeUnknownLead = "Gerät nicht erkannt:";
const char* const kOpenFailedLead = "Verbindung zum Gerät fehlgeschlagen:";
const char* const kUpdateFailedLead = "Update fehlgeschlagen:";
// Appended to a finished sentence, hence the leading blank.
const char* const kReconnect = " Gerät trennen und neu anschließen.";

// Reasons that follow from the last error the platform recorded; each says
// what to do.
const char* const kBusy =
    "Das Gerät wird von einem anderen Programm benutzt. Das andere Programm beenden und "
    "das Gerät neu anschließen.";
const char* const kDisconnected = "Die Verbindung zum Gerät ist abgerissen. Gerät neu anschließen.";

// Reasons that follow from a result code.
const char* const kNoAnswerToType = "Das Gerät antwortet nicht auf die Typabfrage.";
const char* const kNoAnswer = "Das Gerät hat nicht wie erwartet geantwortet.";
const char* const kShortAnswer = "Das Gerät hat unvollständig geantwortet.";
const char* const kDriverTooOld =
    "Der Gerätetreiber ist zu alt. Bitte den aktuellen Treiber installieren.";
const char* const kNotOpen = "Die Verbindung zum Gerät ist unterbrochen.";
const char* const kOpenRefused = "Das Gerät ließ sich nicht öffnen.";
const char* const kNoListing = "Die Geräteliste des Systems ist nicht verfügbar.";
// The 15 s here and in the next text are written out, not computed, so they must be kept in step
// with the length of the wait by hand.
const char* const kDidNotLeave =
    "Das Gerät hat sich nicht zum Neustart abgemeldet (15 s gewartet).";
const char* const kDidNotReturn =
    "Das Gerät ist nach dem Neustart nicht zurückgekehrt (15 s gewartet).";
const char* const kNoReconnection =
    "Das Gerät hat sich nach dem Neustart nicht rechtzeitig zurückgemeldet.";
const char* const kNotReady =
    "Das Gerät war nicht bereit oder hat die Daten nicht rechtzeitig übernommen.";
const char* const kStalled = "Die Datenübertragung ist ins Stocken geraten.";
const char* const kIncomplete = "Die Firmware wurde nicht vollständig übertragen.";
const char* const kImageTooLong = "Die Firmware ist für dieses Gerät zu groß.";
const char* const kNoImage = "Für diesen Gerätetyp enthält das Programm keine Firmware.";
const char* const kUnknownResultPrefix = "Fehler ";

// Diagnostic labels of the detail text.
const char* const kResultLabel = "Fehlercode ";
const char* const kErrorLabel = ", Systemfehler ";

// The reason a recorded last error gives, or none (empty text) when its
// code says nothing the user can act on (the result code then decides).
// Tokens name each reason for scripts; they stay as they are.
FailureReason ReasonOfError(uint32_t error_code) {
  switch (error_code) {
    case platform::ERROR_ACCESS_DENIED: return {Widen(PermissionHint()), "access-denied"};
    case platform::ERROR_BUSY: return {Widen(kBusy), "device-busy"};
    case platform::ERROR_DEVICE_NOT_CONNECTED: return {Widen(kDisconnected), "disconnected"};
    // Code 0, with no error recorded, ends here too. Callers test for the empty text and then
    // choose a reason themselves.
    default: return {};
  }
}

// What went wrong, for the results where reconnecting the device is the
// advice.
FailureReason ReconnectReason(int result) {
  switch (result) {
    case kvresult::kDriverFailed: return {Widen(kNoAnswer), "no-answer"};
    // Three different answers can be too short; the user gets one text for them, and the result
    // code in the detail tells them apart.
    case kvresult::kProgramStateTooShort:
    case kvresult::kStatusTooShort:
    case kvresult::kTransferModeTooShort: return {Widen(kShortAnswer), "short-answer"};
    case kvresult::kNoReconnection: return {Widen(kNoReconnection), "no-reconnection"};
    case kvresult::kDeviceNotReady: return {Widen(kNotReady), "not-ready"};
    case kvresult::kBulkTimeout: return {Widen(kStalled), "stalled"};
    case kvresult::kShortBulkWrite: return {Widen(kIncomplete), "incomplete"};
    case kvresult::kNotOpen: return {Widen(kNotOpen), "not-open"};
    case kvresult::kOpenDriverFailed:
    case kvresult::kOpenDescriptorFailed:
    case kvresult::kOpenIdentityFailed: return {Widen(kOpenRefused), "open-refused"};
    // A result without a case of its own is shown by its number, so it still gives a readable
    // message and a token.
    default: return {Widen(kUnknownResultPrefix) + IntToStr(result) + u".", "error"};
  }
}

// The reason a result code of the check or the update gives, with what to
// do: reconnecting the device, unless the cause lies elsewhere.
FailureReason ReasonOfResult(int result) {
  switch (result) {
    case kvresult::kImageTooLong: return {Widen(kImageTooLong), "image-too-long"};
    // These results are told to the user as having no firmware for the device type, and without
    // the advice to reconnect.
    case kvresult::kBadArgument:
    case kvresult::kWrongState: return {Widen(kNoImage), "no-image"};
    case kvresult::kDriverTooOld: return {Widen(kDriverTooOld), "driver-too-old"};
    default: {
      FailureReason reason = ReconnectReason(result);
      // Only the text grows; the token from ReconnectReason stays the same.
      reason.text += Widen(kReconnect);
      return reason;
    }
  }
}

// "Fehlercode -106, Systemfehler 31" under the recorded text, if any.
UnicodeString DetailOf(const RecordedFailure& failure) {
  UnicodeString codes = Widen(kResultLabel) + IntToStr(failure.result);
  // Without a system error the detail is the result code alone, and a recorded text is left out
  // even if there is one.
  if (failure.error_code == 0) return codes;
  codes += Widen(kErrorLabel) + IntToStr(failure.error_code);
  if (failure.error_text.empty()) return codes;
  // The recorded text takes the first line and the codes the second.
  return Widen(failure.error_text) + u"\n" + codes;
}

}  // namespace

// ---- the device check ------------------------------------------------------------

const UpdaterStatus& StatusModel::CheckStarted() {
  // Uses Set and not Working, which would add the advice not to unplug the device that belongs to
  // a running update.
  return Set(StatusKind::kWorking, Widen(kSearching));
}

const UpdaterStatus& StatusModel::SearchFailed(const RecordedFailure& failure) {
  FailureReason reason = ReasonOfError(failure.error_code);
  if (reason.text.empty()) {
    // In a search, kNotOpen concerns the system's device list. ReasonOfResult would explain it as
    // an interrupted connection and tell the user to reconnect the device.
    reason = failure.result == kvresult::kNotOpen ? FailureReason{Widen(kNoListing), "no-listing"}
                                                  : ReasonOfResult(failure.result);
  }
  return Failed(kSearchFailedLead, reason, failure);
}

const UpdaterStatus& StatusModel::NoDevice(
    const std::vector<platform::DeviceListing::UnreachableDevice>& unreachable) {
  if (unreachable.empty()) return Set(StatusKind::kIdle, Widen(kNoDevice));
  using Cause = platform::DeviceListing::UnreachableDevice::Cause;
  // Only the first unreachable device is described, however many there are; the early return above
  // guarantees that it exists.
  const platform::DeviceListing::UnreachableDevice& first = unreachable.front();
  Set(StatusKind::kFailed, UnreachableHint(first));
  // Written after Set, which starts from a fresh status and would wipe the token.
  status_.reason = first.cause == Cause::kNoDriver ? "unreachable-no-driver"
                                                   : "unreachable-other-driver";
  return status_;
}

// The text is a plural sentence that begins with the number, so it suits counts of two and more.
const UpdaterStatus& StatusModel::SeveralDevices(size_t count) {
  return Set(StatusKind::kIdle,
             IntToStr(static_cast<long long>(count)) + Widen(kSeveralDevicesSuffix));
}

const UpdaterStatus& StatusModel::TypeUnknown(const RecordedFailure& failure) {
  FailureReason reason = ReasonOfError(failure.error_code);
  // The result code does not choose the reason here, unlike in OpenFailed; it appears only in the
  // detail.
  if (reason.text.empty()) reason = {Widen(kNoAnswerToType) + Widen(kReconnect), "no-answer-to-type"};
  return Failed(kTypeUnknownLead, reason, failure);
}

const UpdaterStatus& StatusModel::ForeignProduct() {
  return Set(StatusKind::kIdle, Widen(kForeignProduct));
}

const UpdaterStatus& StatusModel::OpenFailed(const RecordedFailure& failure) {
  FailureReason reason = ReasonOfError(failure.error_code);
  // Reached only when the system error gives no advice. A failure with error code 0 and result
  // kOpenDriverFailed thus reads that the device could not be opened, followed by the advice to
  // reconnect.
  if (reason.text.empty()) reason = ReasonOfResult(failure.result);
  return Failed(kOpenFailedLead, reason, failure);
}

const UpdaterStatus& StatusModel::NotRequired(const UnicodeString& version) {
  return Set(StatusKind::kIdle, Widen(kNotRequiredPrefix) + version + Widen(kNotRequiredSuffix));
}

const UpdaterStatus& StatusModel::Unsuitable(const UnicodeString& board) {
  // With no board name the sentence without brackets is used, so the user never sees an empty
  // "(Platine )".
  if (board.empty()) return Set(StatusKind::kIdle, Widen(kUnsuitable));
  return Set(StatusKind::kIdle,
             Widen(kUnsuitableBoardPrefix) + board + Widen(kUnsuitableBoardSuffix));
}

const UpdaterStatus& StatusModel::Ready(const UnicodeString& version, const UnicodeString& target) {
  return Set(StatusKind::kReady,
             Widen(kReadyPrefix) + version + Widen(kReadyArrow) + target + Widen(kReadySuffix));
}

// ---- the update command ------------------------------------------------------------

const UpdaterStatus& StatusModel::UpdateStarted() {
  // A value left from an earlier update would hold the bar up: after a finished run, the maximum
  // in Progress would give 100 from the first report on.
  highest_percent_ = 0;
  // UpdateFailureReason reads this step, so one left from an earlier update could pick the wrong
  // time-out text.
  last_step_ = UpdateStep::kPreparing;
  return Working(kPreparing);
}

const UpdaterStatus& StatusModel::Progress(const UpdateProgress& progress) {
  // Returns before last_step_ is assigned, so UpdateFailureReason still sees the step in which the
  // update really ended.
  if (progress.step == UpdateStep::kFinished) {
    // The core follows with the outcome; until then the last step stays.
    status_.percent = -1;
    // -1 means that there is no figure; it replaces a percentage or countdown left by the last
    // step, while kind and text stay.
    status_.seconds_left = -1;
    return status_;
  }
  last_step_ = progress.step;
  switch (progress.step) {
    case UpdateStep::kPreparing: return Working(kPreparing);
    case UpdateStep::kSendingHeader: {
      Working(kSending);
      // Shows the percentage reached so far, which is 0 before any body data is reported. It is
      // set after Working, which resets the figures.
      status_.percent = highest_percent_;
      return status_;
    }
    case UpdateStep::kSendingBody: {
      // Stays at 100 when the total is 0 or everything is sent, which also keeps the division
      // below from dividing by zero.
      int percent = kFullPercent;
      if (progress.total_bytes > 0 && progress.done_bytes < progress.total_bytes) {
        // Multiplies first, as dividing first would give 0 for any unfinished transfer. The result
        // is rounded down: 299 of 300 bytes give 99, so 100 appears only at the end.
        percent = static_cast<int>(progress.done_bytes * kFullPercent / progress.total_bytes);
      }
      // A report that lags behind an earlier one never moves the bar back.
      highest_percent_ = std::max(highest_percent_, percent);
      Working(kSending);
      // Text and bar both take the highest value and so agree: after reports of 40 and then 35
      // percent, both still show 40.
      status_.text += u" " + IntToStr(highest_percent_) + u" %";
      status_.percent = highest_percent_;
      return status_;
    }
    case UpdateStep::kVerifying: return Working(kVerifying);
    case UpdateStep::kActivating: return Working(kActivating);
    case UpdateStep::kWaitingRemoval:
    case UpdateStep::kWaitingReturn: {
      // Rounds up to whole seconds: 1 ms and 1000 ms give 1, 1001 ms gives 2. The countdown
      // therefore shows 0 only when no time remains.
      const uint32_t seconds =
          (progress.remaining_ms + kMillisecondsPerSecond - 1) / kMillisecondsPerSecond;
      // Both waits share the countdown and differ only in the text before it.
      const bool removal = progress.step == UpdateStep::kWaitingRemoval;
      Set(StatusKind::kWorking,
          Widen(removal ? kRestarting : kReturning) + IntToStr(seconds) + Widen(kSecondsSuffix),
          Widen(kDoNotUnplug));
      status_.seconds_left = static_cast<int>(seconds);
      return status_;
    }
    case UpdateStep::kReadingState: return Working(kReadingState);
    // Not reached, because kFinished has already returned at the top of the method.
    case UpdateStep::kFinished: break;
  }
  return status_;
}

const UpdaterStatus& StatusModel::UpdateSucceeded(const UnicodeString& version) {
  // An empty version gives the general success sentence, since the other one would end in a gap.
  if (version.empty()) return Set(StatusKind::kDone, Widen(kSucceeded));
  return Set(StatusKind::kDone, Widen(kSucceededPrefix) + version + u".");
}

const UpdaterStatus& StatusModel::UpdateFailed(const RecordedFailure& failure) {
  return Failed(kUpdateFailedLead, UpdateFailureReason(failure), failure);
}

// The update ran through but the device reports the wrong version. There is no RecordedFailure to
// show, so this goes through Set and has no error codes in its detail.
const UpdaterStatus& StatusModel::NotTheNewFirmware(const UnicodeString& version) {
  Set(StatusKind::kFailed,
      Widen(kNotTheNewFirmwarePrefix) + version + Widen(kNotTheNewFirmwareSuffix));
  status_.reason = "not-the-new-firmware";
  return status_;
}

// The text names the serial that came back first and the expected one second, the reverse of the
// parameter order: before A1 and after B2 read "Seriennummer B2 statt A1".
const UpdaterStatus& StatusModel::AnotherDeviceReturned(const UnicodeString& serial_before,
                                                        const UnicodeString& serial_after) {
  return Set(StatusKind::kFailed, Widen(kAnotherDevicePrefix) + serial_after +
                                      Widen(kAnotherDeviceInstead) + serial_before +
                                      Widen(kAnotherDeviceSuffix));
}

// A time-out is the wait's own failure, whatever a reopen attempt recorded
// on the way; other failures are explained by a recorded error the user can
// act on, else by the result code.
FailureReason StatusModel::UpdateFailureReason(const RecordedFailure& failure) const {
  if (failure.result == kvresult::kNoReconnection) {
    // The same result code covers both waits, so the last reported step decides whether the device
    // failed to leave or failed to come back. A time-out in another step gets the general text
    // below.
    if (last_step_ == UpdateStep::kWaitingRemoval) {
      return {Widen(kDidNotLeave) + Widen(kReconnect), "did-not-leave"};
    }
    if (last_step_ == UpdateStep::kWaitingReturn) {
      return {Widen(kDidNotReturn) + Widen(kReconnect), "did-not-return"};
    }
    return {Widen(kNoReconnection) + Widen(kReconnect), "no-reconnection"};
  }
  const FailureReason reason = ReasonOfError(failure.error_code);
  // A reason taken from the system error already says what to do, so the advice to reconnect comes
  // only with the result code's text.
  return reason.text.empty() ? ReasonOfResult(failure.result) : reason;
}

// ---- helpers -------------------------------------------------------------------

const UpdaterStatus& StatusModel::Set(StatusKind kind, const UnicodeString& text,
                                      const UnicodeString& detail) {
  // Clears the percentage, the seconds and the reason of the previous status, so callers fill
  // those in afterwards. `text` and `detail` must not refer to members of status_, which is
  // emptied before they are read.
  status_ = UpdaterStatus{};
  status_.kind = kind;
  status_.text = text;
  status_.detail = detail;
  return status_;
}

const UpdaterStatus& StatusModel::Working(const char* utf8_text) {
  // Every status made here carries the advice not to unplug, so it is meant for the steps of an
  // update.
  return Set(StatusKind::kWorking, Widen(utf8_text), Widen(kDoNotUnplug));
}

const UpdaterStatus& StatusModel::Failed(const char* lead, const FailureReason& reason,
                                         const RecordedFailure& failure) {
  // The leads end in a colon without a blank, so the blank is added here. The codes go into the
  // detail and leave the main text readable.
  Set(StatusKind::kFailed, Widen(lead) + u" " + reason.text, DetailOf(failure));
  status_.reason = reason.token;
  return status_;
}
