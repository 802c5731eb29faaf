/*
 * Turns each event of a device check or a firmware update into one status: a text, an optional
 * detail and, for failures that carry one, a token. Event methods build it through Set, directly
 * or by way of Working or Failed. A failure's reason generally comes from the recorded system
 * error if that is one the user can act on, else from the result code. Two values outlive a single
 * status, the highest percentage and the last step: UpdateStarted resets them, Progress updates
 * them, and UpdateFailed uses the step to tell which wait ran out.
 */
#include "app/core/status_model.h"

#include <algorithm>

#include "app/core/language.h"
#include "platform/last_error.h"
#include "platform/strings.h"
#include "usb/kv_results.h"

namespace {

using platform::IntToStr;
using platform::Narrow;

// A text of this file in the run's language, as the status line shows it.
UnicodeString Widen(const char* text) { return platform::Widen(Tr(text)); }
// The constants below hold source texts; translation happens here and in Widen, each time a status
// is built.
UnicodeString WidenF(const char* text, std::initializer_list<std::string_view> values) {
  return platform::Widen(TrF(text, values));
}

constexpr uint32_t kMillisecondsPerSecond = 1000;
constexpr int kFullPercent = 100;

// ---- texts -------------------------------------------------------------------
const char* const kSearching = N_("Suche nach einem Gerät …");
const char* const kNoDevice = N_("Kein Gerät gefunden. Bitte einen Kalvoro R7 anschließen.");
const char* const kSeveralDevices =
    N_("%s Geräte angeschlossen. Bitte nur eines für das Update anschließen.");
const char* const kForeignProduct = N_("Das angeschlossene Gerät ist kein Kalvoro R7.");
const char* const kNotRequired = N_("Das Gerät hat Firmware %s: ein Update ist nicht nötig.");
const char* const kUnsuitable =
    N_("Dieses Gerät kann mit diesem Programm nicht aktualisiert werden.");
const char* const kUnsuitableBoard =
    N_("Dieses Gerät (Platine %s) kann mit diesem Programm nicht aktualisiert werden.");
const char* const kReady =
    N_("Bereit: Firmware %s → %s. Zum Starten „Neue Firmware laden“ klicken.");

// Goes into the detail of a running update's status, not into its main text.
const char* const kDoNotUnplug = N_("Bitte warten und das Gerät nicht trennen.");
const char* const kPreparing = N_("Update wird vorbereitet …");
const char* const kSending = N_("Firmware wird übertragen …");
const char* const kVerifying = N_("Übertragung wird geprüft …");
const char* const kActivating = N_("Neue Firmware wird aktiviert …");
const char* const kRestarting = N_("Gerät startet neu … noch %s s");
const char* const kReturning = N_("Warten auf das neu gestartete Gerät … noch %s s");
const char* const kReadingState = N_("Gerät ist zurück, die neue Firmware wird geprüft …");

const char* const kSucceeded = N_("Update erfolgreich abgeschlossen.");
const char* const kSucceededWith = N_("Update erfolgreich: das Gerät läuft mit Firmware %s.");
const char* const kNotTheNewFirmware =
    N_("Update fehlgeschlagen: das Gerät meldet Firmware %s statt der neuen.");
const char* const kAnotherDevice =
    N_("Update fehlgeschlagen: ein anderes Gerät ist zurückgekommen (Seriennummer %s statt %s). "
       "Das aktualisierte Gerät wieder anschließen.");

// Failure leads; the reason follows after a blank.
const char* const kSearchFailedLead = N_("Gerätesuche fehlgeschlagen:");
const char* const kTypeUnknownLead = N_("Gerät nicht erkannt:");
const char* const kOpenFailedLead = N_("Verbindung zum Gerät fehlgeschlagen:");
const char* const kUpdateFailedLead = N_("Update fehlgeschlagen:");
// Starts with a blank because it is appended directly to a reason that is already a full sentence.
const char* const kReconnect = N_(" Gerät trennen und neu anschließen.");

// Reasons that follow from the last error the platform recorded; each says
// what to do.
const char* const kBusy =
    N_("Das Gerät wird von einem anderen Programm benutzt. Das andere Programm beenden und "
       "das Gerät neu anschließen.");
const char* const kDisconnected =
    N_("Die Verbindung zum Gerät ist abgerissen. Gerät neu anschließen.");

// Reasons that follow from a result code.
const char* const kNoAnswerToType = N_("Das Gerät antwortet nicht auf die Typabfrage.");
const char* const kNoAnswer = N_("Das Gerät hat nicht wie erwartet geantwortet.");
const char* const kShortAnswer = N_("Das Gerät hat unvollständig geantwortet.");
const char* const kDriverTooOld =
    N_("Der Gerätetreiber ist zu alt. Bitte den aktuellen Treiber installieren.");
const char* const kNotOpen = N_("Die Verbindung zum Gerät ist unterbrochen.");
const char* const kOpenRefused = N_("Das Gerät ließ sich nicht öffnen.");
const char* const kNoListing = N_("Die Geräteliste des Systems ist nicht verfügbar.");
// The 15 s here and in the next text are fixed words, not computed from the progress reports; if
// the engine's wait changes, both texts have to change with it.
const char* const kDidNotLeave =
    N_("Das Gerät hat sich nicht zum Neustart abgemeldet (15 s gewartet).");
const char* const kDidNotReturn =
    N_("Das Gerät ist nach dem Neustart nicht zurückgekehrt (15 s gewartet).");
const char* const kNoReconnection =
    N_("Das Gerät hat sich nach dem Neustart nicht rechtzeitig zurückgemeldet.");
const char* const kNotReady =
    N_("Das Gerät war nicht bereit oder hat die Daten nicht rechtzeitig übernommen.");
const char* const kStalled = N_("Die Datenübertragung ist ins Stocken geraten.");
const char* const kIncomplete = N_("Die Firmware wurde nicht vollständig übertragen.");
const char* const kImageTooLong = N_("Die Firmware ist für dieses Gerät zu groß.");
const char* const kNoImage = N_("Für diesen Gerätetyp enthält das Programm keine Firmware.");
const char* const kUnknownResult = N_("Fehler %s.");

// Diagnostic labels of the detail text.
const char* const kResultLabel = N_("Fehlercode %s");
const char* const kResultAndErrorLabels = N_("Fehlercode %s, Systemfehler %s");

// The reason a recorded last error gives, or none (empty text) when its
// code says nothing the user can act on (the result code then decides).
// Tokens name each reason for scripts; they stay as they are.
FailureReason ReasonOfError(uint32_t error_code) {
  switch (error_code) {
    case platform::ERROR_ACCESS_DENIED: return {Widen(PermissionHint()), "access-denied"};
    case platform::ERROR_BUSY: return {Widen(kBusy), "device-busy"};
    case platform::ERROR_DEVICE_NOT_CONNECTED: return {Widen(kDisconnected), "disconnected"};
    // Code 0, nothing recorded, ends here too. Callers test the empty text, not the token, to
    // decide on their fallback.
    default: return {};
  }
}

// What went wrong, for the results where reconnecting the device is the
// advice.
FailureReason ReconnectReason(int result) {
  switch (result) {
    case kvresult::kDriverFailed: return {Widen(kNoAnswer), "no-answer"};
    case kvresult::kProgramStateTooShort:
    case kvresult::kStatusTooShort:
    case kvresult::kTransferModeTooShort: return {Widen(kShortAnswer), "short-answer"};
    case kvresult::kNoReconnection: return {Widen(kNoReconnection), "no-reconnection"};
    case kvresult::kDeviceNotReady: return {Widen(kNotReady), "not-ready"};
    case kvresult::kBulkTimeout: return {Widen(kStalled), "stalled"};
    case kvresult::kShortBulkWrite: return {Widen(kIncomplete), "incomplete"};
    case kvresult::kNotOpen: return {Widen(kNotOpen), "not-open"};
    // Three ways of failing to open share one text and token; the result code in the status detail
    // still tells them apart.
    case kvresult::kOpenDriverFailed:
    case kvresult::kOpenDescriptorFailed:
    case kvresult::kOpenIdentityFailed: return {Widen(kOpenRefused), "open-refused"};
    // A code without a text of its own is shown as a number: -999 gives "Fehler -999."
    default: return {WidenF(kUnknownResult, {std::to_string(result)}), "error"};
  }
}

// The reason a result code of the check or the update gives, with what to
// do: reconnecting the device, unless the cause lies elsewhere.
FailureReason ReasonOfResult(int result) {
  switch (result) {
    case kvresult::kImageTooLong: return {Widen(kImageTooLong), "image-too-long"};
    case kvresult::kBadArgument:
    case kvresult::kWrongState: return {Widen(kNoImage), "no-image"};
    case kvresult::kDriverTooOld: return {Widen(kDriverTooOld), "driver-too-old"};
    default: {
      // Codes that neither switch names pass through here as well, so they also get the advice to
      // reconnect. The cases above return without it, because reconnecting would not cure them.
      FailureReason reason = ReconnectReason(result);
      reason.text += Widen(kReconnect);
      return reason;
    }
  }
}

// "Fehlercode -106, Systemfehler 31" under the recorded text, if any.
UnicodeString DetailOf(const RecordedFailure& failure) {
  const std::string result = std::to_string(failure.result);
  // Without an error code only the result is shown, and any recorded text is left out.
  if (failure.error_code == 0) return WidenF(kResultLabel, {result});
  const UnicodeString codes =
      WidenF(kResultAndErrorLabels, {result, std::to_string(failure.error_code)});
  if (failure.error_text.empty()) return codes;
  return platform::Widen(failure.error_text) + u"\n" + codes;
}

}  // namespace

// ---- the device check ------------------------------------------------------------

const UpdaterStatus& StatusModel::CheckStarted() {
  return Set(StatusKind::kWorking, Widen(kSearching));
}

const UpdaterStatus& StatusModel::SearchFailed(const RecordedFailure& failure) {
  FailureReason reason = ReasonOfError(failure.error_code);
  if (reason.text.empty()) {
    // In a search, kNotOpen is reported as a missing device list. ReasonOfResult would describe
    // the same code as an interrupted connection, which is the right text only once a device is
    // involved.
    reason = failure.result == kvresult::kNotOpen ? FailureReason{Widen(kNoListing), "no-listing"}
                                                  : ReasonOfResult(failure.result);
  }
  return Failed(kSearchFailedLead, reason, failure);
}

const UpdaterStatus& StatusModel::NoDevice(
    const std::vector<platform::DeviceListing::UnreachableDevice>& unreachable) {
  if (unreachable.empty()) return Set(StatusKind::kIdle, Widen(kNoDevice));
  using Cause = platform::DeviceListing::UnreachableDevice::Cause;
  const platform::DeviceListing::UnreachableDevice& first = unreachable.front();
  Set(StatusKind::kFailed, UnreachableHint(first));
  // Set has just cleared the status, so the token must be written after it. Only the first
  // unreachable device decides text and token, even if others have a different cause.
  status_.reason = first.cause == Cause::kNoDriver ? "unreachable-no-driver"
                                                   : "unreachable-other-driver";
  return status_;
}

const UpdaterStatus& StatusModel::SeveralDevices(size_t count) {
  return Set(StatusKind::kIdle,
             WidenF(kSeveralDevices, {std::to_string(count)}));
}

const UpdaterStatus& StatusModel::TypeUnknown(const RecordedFailure& failure) {
  FailureReason reason = ReasonOfError(failure.error_code);
  // The result code does not choose the reason here, as it does for other failures; it appears
  // only in the detail.
  if (reason.text.empty()) reason = {Widen(kNoAnswerToType) + Widen(kReconnect), "no-answer-to-type"};
  return Failed(kTypeUnknownLead, reason, failure);
}

const UpdaterStatus& StatusModel::ForeignProduct() {
  return Set(StatusKind::kIdle, Widen(kForeignProduct));
}

const UpdaterStatus& StatusModel::OpenFailed(const RecordedFailure& failure) {
  FailureReason reason = ReasonOfError(failure.error_code);
  if (reason.text.empty()) reason = ReasonOfResult(failure.result);
  return Failed(kOpenFailedLead, reason, failure);
}

const UpdaterStatus& StatusModel::NotRequired(const UnicodeString& version) {
  return Set(StatusKind::kIdle, WidenF(kNotRequired, {Narrow(version)}));
}

const UpdaterStatus& StatusModel::Unsuitable(const UnicodeString& board) {
  if (board.empty()) return Set(StatusKind::kIdle, Widen(kUnsuitable));
  return Set(StatusKind::kIdle,
             WidenF(kUnsuitableBoard, {Narrow(board)}));
}

const UpdaterStatus& StatusModel::Ready(const UnicodeString& version, const UnicodeString& target) {
  return Set(StatusKind::kReady,
             WidenF(kReady, {Narrow(version), Narrow(target)}));
}

// ---- the update command ------------------------------------------------------------

const UpdaterStatus& StatusModel::UpdateStarted() {
  // Has to run before the first progress report of each update. Otherwise the maximum of the
  // previous run, say 100, would hold the new bar at 100 from the start.
  highest_percent_ = 0;
  last_step_ = UpdateStep::kPreparing;
  return Working(kPreparing);
}

const UpdaterStatus& StatusModel::Progress(const UpdateProgress& progress) {
  // This step leaves early so that last_step_ keeps the step before it. Text and detail stay too;
  // only percentage and countdown are taken back.
  if (progress.step == UpdateStep::kFinished) {
    // The core follows with the outcome; until then the last step stays.
    status_.percent = -1;
    status_.seconds_left = -1;
    return status_;
  }
  // Remembered for UpdateFailureReason, which needs to know whether a time-out struck while
  // waiting for the device to leave or to return.
  last_step_ = progress.step;
  switch (progress.step) {
    case UpdateStep::kPreparing: return Working(kPreparing);
    case UpdateStep::kSendingHeader: {
      Working(kSending);
      // Working has reset the percentage, so it is put back here. At the start of an update this
      // is 0; a header reported after part of the body keeps the bar where it was.
      status_.percent = highest_percent_;
      return status_;
    }
    case UpdateStep::kSendingBody: {
      int percent = kFullPercent;
      // Anything but a partial count shows 100, including a total of 0, which also keeps the
      // division below from dividing by zero.
      if (progress.total_bytes > 0 && progress.done_bytes < progress.total_bytes) {
        // Multiplying first keeps the fraction that integer division would drop: 1000 of 3000
        // bytes gives 100000 / 3000 = 33, whereas 1000 / 3000 would be 0. Rounding down means 2999
        // of 3000 still shows 99.
        percent = static_cast<int>(progress.done_bytes * kFullPercent / progress.total_bytes);
      }
      // A report that lags behind an earlier one never moves the bar back.
      highest_percent_ = std::max(highest_percent_, percent);
      Working(kSending);
      // Text and bar both take the maximum, so they agree: after 40, a report of 35 shows 40 in
      // both.
      status_.text += u" " + IntToStr(highest_percent_) + u" %";
      status_.percent = highest_percent_;
      return status_;
    }
    case UpdateStep::kVerifying: return Working(kVerifying);
    case UpdateStep::kActivating: return Working(kActivating);
    case UpdateStep::kWaitingRemoval:
    case UpdateStep::kWaitingReturn: {
      // Rounds up, so the countdown reaches 0 only when no time remains: 14001 ms gives 15000 /
      // 1000 = 15, 1 ms gives 1, and 0 ms gives 0.
      const uint32_t seconds =
          (progress.remaining_ms + kMillisecondsPerSecond - 1) / kMillisecondsPerSecond;
      const bool removal = progress.step == UpdateStep::kWaitingRemoval;
      // Working takes only a fixed text, so the formatted countdown goes to Set directly, with the
      // same detail that Working would add.
      Set(StatusKind::kWorking,
          WidenF(removal ? kRestarting : kReturning, {std::to_string(seconds)}),
          Widen(kDoNotUnplug));
      status_.seconds_left = static_cast<int>(seconds);
      return status_;
    }
    case UpdateStep::kReadingState: return Working(kReadingState);
    // Not reached, since the check at the top has already returned for this step.
    case UpdateStep::kFinished: break;
  }
  return status_;
}

const UpdaterStatus& StatusModel::UpdateSucceeded(const UnicodeString& version) {
  if (version.empty()) return Set(StatusKind::kDone, Widen(kSucceeded));
  return Set(StatusKind::kDone, WidenF(kSucceededWith, {Narrow(version)}));
}

const UpdaterStatus& StatusModel::UpdateFailed(const RecordedFailure& failure) {
  // The reason depends on last_step_, so this must be called before another UpdateStarted resets
  // it.
  return Failed(kUpdateFailedLead, UpdateFailureReason(failure), failure);
}

const UpdaterStatus& StatusModel::NotTheNewFirmware(const UnicodeString& version) {
  // The procedure itself succeeded, so there is no result or system error to show and the detail
  // stays empty.
  Set(StatusKind::kFailed,
      WidenF(kNotTheNewFirmware, {Narrow(version)}));
  status_.reason = "not-the-new-firmware";
  return status_;
}

const UpdaterStatus& StatusModel::AnotherDeviceReturned(const UnicodeString& serial_before,
                                                        const UnicodeString& serial_after) {
  // The text names the returned device first and the expected one second, so the values are passed
  // in the reverse order of the parameters.
  return Set(StatusKind::kFailed,
             WidenF(kAnotherDevice, {Narrow(serial_after), Narrow(serial_before)}));
}

// A time-out is the wait's own failure, whatever a reopen attempt recorded
// on the way; other failures are explained by a recorded error the user can
// act on, else by the result code.
FailureReason StatusModel::UpdateFailureReason(const RecordedFailure& failure) const {
  // Checked before the recorded error: if access was denied during a reopen attempt and the wait
  // for the return then ran out, the status says "did-not-return", not "access-denied".
  if (failure.result == kvresult::kNoReconnection) {
    if (last_step_ == UpdateStep::kWaitingRemoval) {
      return {Widen(kDidNotLeave) + Widen(kReconnect), "did-not-leave"};
    }
    if (last_step_ == UpdateStep::kWaitingReturn) {
      return {Widen(kDidNotReturn) + Widen(kReconnect), "did-not-return"};
    }
    // The time-out came in some other step, so the text does not claim which wait it was.
    return {Widen(kNoReconnection) + Widen(kReconnect), "no-reconnection"};
  }
  const FailureReason reason = ReasonOfError(failure.error_code);
  // A reason from the system error is used as it stands; only the result code's reasons may have
  // the reconnect sentence added.
  return reason.text.empty() ? ReasonOfResult(failure.result) : reason;
}

// ---- helpers -------------------------------------------------------------------

const UpdaterStatus& StatusModel::Set(StatusKind kind, const UnicodeString& text,
                                      const UnicodeString& detail) {
  // Starting from a fresh object drops the old percentage, countdown and token. Callers that need
  // one of these must assign it after Set, never before. The returned reference is to this same
  // member, so the next event changes what it shows.
  status_ = UpdaterStatus{};
  status_.kind = kind;
  status_.text = text;
  status_.detail = detail;
  return status_;
}

const UpdaterStatus& StatusModel::Working(const char* utf8_text) {
  return Set(StatusKind::kWorking, Widen(utf8_text), Widen(kDoNotUnplug));
}

const UpdaterStatus& StatusModel::Failed(const char* lead, const FailureReason& reason,
                                         const RecordedFailure& failure) {
  Set(StatusKind::kFailed, Widen(lead) + u" " + reason.text, DetailOf(failure));
  // The tokens are string literals, so the pointer stays valid after the FailureReason is gone.
  status_.reason = reason.token;
  return status_;
}
