#include "app/core/updater_core.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "app/core/carried_release.h"
#include "app/core/language.h"
#include "platform/backend.h"
#include "platform/last_error.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "update/firmware_image.h"
#include "update/kvr7_fw_update_device.h"
#include "update/status_report.h"
#include "usb/interface_classes.h"
#include "usb/kv_requests.h"
#include "usb/kv_results.h"
#include "usb/kvusb.h"

const char* const UpdaterCore::kCaption = N_("KVR7 Firmware Update");
const char* const UpdaterCore::kHeader =
    N_("Kalvoro R7/R7M:    Firmware Update auf Version 2.2.512 vom 05.09.2024");

namespace {

const char* const kReleaseNote[] = {
    N_("Diese Version enthält folgende Korrekturen und Erweiterungen:"),
    N_("  -  Verwenden des generischen WinUSB-Treibers."),
    "",
    N_("Falls Sie einen älteren Kalvoro besitzen, können Sie mit dieser Software die "
       "neuen Funktionen einspielen."),
};

// Names of board revisions 0 to 6, by revision; later ones are unknown.
const char* const kBoardRevisionNames[] = {"Olimex-Board", "Rev00", "Rev01", "Rev03",
                                           "Rev04",        "Rev05", "Rev06"};
const char* const kUnknownBoardRevision = "unknown";
constexpr int32_t kNoBoardRevision = -1;
constexpr int32_t kDiagnosticThreshold = 5;
constexpr int32_t kStatusTag = 0;
using carried::IsAcceptedProduct;
using carried::kSwapBoardRevision;
// The firmware this updater carries.
constexpr uint8_t kTargetMajor = carried::kMajor;
constexpr uint8_t kTargetMinor = carried::kMinor;
constexpr uint32_t kTargetBuild = carried::kBuild;
constexpr int32_t kLoaderBoardRevisions[] = {4, 3, 2};
// Firmware from this version on knows the two closing requests: 2.0.327.
constexpr uint8_t kClosingMajor = 2;
constexpr uint8_t kClosingMinor = 0;
constexpr uint32_t kClosingBuild = 327;
// Buffer sizes the identity requests fill, in bytes.
constexpr size_t kVersionTextBytes = 64;
constexpr size_t kDateBytes = 32;

// Log texts.
const char* const kSearchFailed = N_("Fehler beim Suchen nach Geräten.");
const char* const kNoDevice = N_("Es wurde kein Gerät gefunden.");
const char* const kOneDevice = N_("Es wurde ein Gerät gefunden.");
const char* const kSeveralDevices =
    N_("Es wurden %s Geräte gefunden. Bitte nur 1 Gerät für das Update anstecken.");
const char* const kTypeUnknown = N_("Gerätetyp lässt sich nicht feststellen.");
const char* const kForeignProduct = N_("Gerät ist nicht vom Typ Kalvoro R7.");
const char* const kOpenFailed = N_("Kommunikation mit Gerät ist fehlgeschlagen.");
const char* const kConnected = N_("Mit Gerät verbunden.");
const char* const kVersionLine = N_("Gerät enthält Firmware Version %s vom %s");
const char* const kNotRequired = N_("Ein Update ist nicht erforderlich.");
const char* const kSuitable = N_("Das Update ist für das Gerät geeignet.");
const char* const kUnsuitable = N_("Das Update ist für das Gerät ungeeignet.");
const char* const kNoProcedure = N_("Unbekannter Gerätetyp: Update ist nicht möglich.");
const char* const kNotTheNewFirmware =
    N_("Update fehlgeschlagen: Gerät meldet nicht die neue Firmware.");
const char* const kNextDevice =
    N_("Wenn Sie weitere Kalvoro aktualisieren wollen, dann können Sie jetzt den "
       "nächsten anschließen.");
const char* const kRegistrationFailed = N_("RegisterDeviceNotification failed: %s");
const char* const kRegistrationFailedCaption = N_("Info");
const char* const kCloseRefused =
    N_("Das Update läuft noch. Bitte warten, bis es beendet ist, und das Gerät nicht trennen.");

bool IsLoaderBoardRevision(int32_t revision) {
  for (int32_t loader : kLoaderBoardRevisions) {
    if (revision == loader) return true;
  }
  return false;
}

// A text the device sent, made fit for one log line: every control
// character (C0, DEL, C1) and the Unicode line and paragraph separators
// become a space, so a date holding a line break cannot split the line.
UnicodeString OnOneLine(UnicodeString text) {
  for (char16_t& c : text) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control || c == 0x2028 || c == 0x2029) c = u' ';
  }
  return text;
}

std::function<void(const char*)>& ActionObserver() {
  static std::function<void(const char*)> observer;
  return observer;
}

void SeeAction(const char* step) {
  if (ActionObserver()) ActionObserver()(step);
}

}  // namespace

void SetUpdaterActionObserver(std::function<void(const char* step)> observer) {
  ActionObserver() = std::move(observer);
}

// ---- construction and destruction ---------------------------------------------

UpdaterCore::UpdaterCore(UpdaterView& view, DeviceFilter filter)
    : view_(view),
      filter_(std::move(filter)),
      UpdateDevice(nullptr),
      UpdateRunning(false),
      BoardRevision(kNoBoardRevision) {
  SeeAction("start");
  view_.ShowHeader(platform::Widen(Tr(kHeader)));
  ClearLog();
  view_.ShowReleaseNote(ReleaseNote());

  KVUSB::SetManageDeviceMap(true);
  RegisterNotifications();
  InstallDeviceChangeCallbacks();

  Button_CheckDeviceClick();
}

UpdaterCore::~UpdaterCore() {
  SeeAction("close");
  KVUSB::SetManageDeviceMap(false);
  ReleaseDevice();
  KVUSB::ClearDeviceChangeCallbacks();
  KVUSB::UnregisterDeviceNotification();
  // The progress receiver is this object; no report may reach it once it is
  // gone.
  SetProgressCallback({});
  // Nothing queued for the core may be dispatched after it is gone.
  platform::MessageQueue::Instance().Forget(this);
}

std::vector<UnicodeString> UpdaterCore::ReleaseNote() {
  std::vector<UnicodeString> lines;
  for (const char* line : kReleaseNote) lines.push_back(platform::Widen(Tr(line)));
  return lines;
}

void UpdaterCore::RegisterNotifications() {
  if (KVUSB::RegisterDeviceNotificationW(this) >= 0) return;
  const uint32_t error = platform::GetLastError();
  platform::MessageBox(platform::Widen(TrF(kRegistrationFailed, {std::to_string(error)})),
                       platform::Widen(Tr(kRegistrationFailedCaption)), platform::MB_OK);
}

void UpdaterCore::InstallDeviceChangeCallbacks() {
  KVUSB::SetDeviceChangeCallbacks(
      DeviceArrivedCallback(this, &UpdaterCore::OnDeviceArrived),
      DeviceRemovedCallback(this, &UpdaterCore::OnDeviceRemoved));
  KVUSB::SetDeviceChangeCallbacks(
      DeviceArrivedCallback(this, &UpdaterCore::OnDeviceArrived),
      DeviceObjectCallback(this, &UpdaterCore::OnDeviceObjectRemoved));
}

// ---- log ---------------------------------------------------------------------

void UpdaterCore::AddLogLine(const UnicodeString& line) {
  log_.push_back(line);
  view_.LogLineAdded(line);
}

void UpdaterCore::StatusNewLine(int32_t /*tag*/, const UnicodeString& text) {
  AddLogLine(Tr(text));
}

void UpdaterCore::StatusAppendToLine(int32_t tag, const UnicodeString& text) {
  if (log_.empty()) {
    StatusNewLine(tag, text);
    return;
  }
  log_.back() += Tr(text);
  view_.LogLastLineReplaced(log_.back());
}

void UpdaterCore::TakeEditedLog(std::vector<UnicodeString> lines) { log_ = std::move(lines); }

void UpdaterCore::ClearLog() {
  log_.clear();
  view_.LogCleared();
}

void UpdaterCore::AddLog(const char* utf8_line) { AddLogLine(platform::Widen(Tr(utf8_line))); }

// ---- device slot -------------------------------------------------------------

void UpdaterCore::ReleaseDevice() {
  if (UpdateDevice == nullptr) return;
  delete UpdateDevice;
  UpdateDevice = nullptr;
  UpdateRunning = false;
  BoardRevision = kNoBoardRevision;
  release_after_update_ = false;
}

// ---- the device check ----------------------------------------------------------

void UpdaterCore::Button_CheckDeviceClick() {
  if (UpdateRunning) return;
  view_.SetUpdateEnabled(false);
  ShowStatus(status_.CheckStarted());
  ConnectDevice();
  if (UpdateDevice == nullptr) {
    TellCheckFinished();
    return;
  }
  ReportFirmwareVersion();
  NoteVerdict();
  ShowVerdict();
  TellCheckFinished();
}

void UpdaterCore::ConnectDevice() {
  ReleaseDevice();
  ClearLog();
  view_.ShowBoardRevisionName(UnicodeString());  // the name goes with the version line
  ProcessMessagesInCheck();
  check_ = CheckOutcome();
  UnicodeString path;
  int driver_kind = kDriverKindLegacy;
  if (!FindOneDevice(&path, &driver_kind)) return;
  IdentifyAndOpen(path, driver_kind);
}

// Lets pending messages through so the log is drawn. A notification handled
// here may run a whole nested check, which connects a device of its own and
// writes its own lines. This check goes on with its own search below those
// lines; it releases what the nested check connected first, so no second
// device object stays open and it never identifies or opens a device the
// nested check holds. The nested check may have enabled the update button
// for its device; with that device gone the button is disabled again.
void UpdaterCore::ProcessMessagesInCheck() {
  platform::ProcessMessages();
  if (UpdateDevice == nullptr) return;
  ReleaseDevice();
  view_.SetUpdateEnabled(false);
}

bool UpdaterCore::FindOneDevice(UnicodeString* path, int* driver_kind) {
  std::vector<UnicodeString> legacy;
  std::vector<UnicodeString> winusb;
  ForgetLastError();
  // The second search runs only once the first one succeeded.
  const int searched = KVUSB::FindLegacyAndWinUsb(&legacy, &winusb);
  KeepSelected(&legacy);
  KeepSelected(&winusb);
  if (searched != 0) {
    NoteCheckEnd(CheckResult::kSearchFailed, searched);
    AddLog(kSearchFailed);
    ShowStatus(status_.SearchFailed(FailureOf(searched)));
    return false;
  }
  const size_t count = legacy.size() + winusb.size();
  check_.device_count = count;
  if (count == 0) {
    NoteCheckEnd(CheckResult::kNoDevice);
    AddLog(kNoDevice);
    // No request reaches a device here: only what the system records.
    ShowStatus(status_.NoDevice(platform::Current().Listing().ListUnreachable(
        {LegacyInterfaceClass, WinUsbInterfaceClass})));
    return false;
  }
  if (count >= 2) {
    NoteCheckEnd(CheckResult::kSeveralDevices);
    AddLogLine(platform::Widen(TrF(kSeveralDevices, {std::to_string(count)})));
    ShowStatus(status_.SeveralDevices(count));
    return false;
  }
  AddLog(kOneDevice);
  ProcessMessagesInCheck();
  if (!legacy.empty()) {
    *path = legacy.front();
    *driver_kind = kDriverKindLegacy;
  } else {
    *path = winusb.front();
    *driver_kind = kDriverKindWinUsb;
  }
  // A nested check may have run in between and noted its own device.
  check_ = CheckOutcome();
  check_.device_count = count;
  check_.device.path = *path;
  check_.device.driver_kind = *driver_kind;
  const platform::DeviceListing::DeviceFacts facts = platform::Current().Listing().Describe(*path);
  check_.device.port = facts.port;
  check_.device.serial = facts.serial;
  return true;
}

void UpdaterCore::KeepSelected(std::vector<UnicodeString>* paths) const {
  if (!filter_) return;
  std::erase_if(*paths, [this](const UnicodeString& path) { return !filter_(path); });
}

void UpdaterCore::IdentifyAndOpen(const UnicodeString& path, int driver_kind) {
  const AnsiString narrow_path = platform::Narrow(path);
  int product_id = 0;
  int release = 0;
  ForgetLastError();
  const int identified = KVUSB::DetermineProductID(narrow_path, product_id, release,
                                                   static_cast<unsigned int>(driver_kind));
  if (identified < 0) {
    NoteCheckEnd(CheckResult::kTypeUnknown, identified);
    AddLog(kTypeUnknown);
    ShowStatus(status_.TypeUnknown(FailureOf(identified)));
    return;
  }
  check_.device.product_id = product_id;
  if (!IsAcceptedProduct(product_id)) {
    NoteCheckEnd(CheckResult::kForeignProduct);
    AddLog(kForeignProduct);
    ShowStatus(status_.ForeignProduct());
    return;
  }
  UpdateDevice = new KVR7FWUpdateDevice(driver_kind);
  UpdateDevice->threshold = kDiagnosticThreshold;
  ForgetLastError();
  const int opened = UpdateDevice->DoOpenDevice(narrow_path);
  if (opened < 0) {
    // Taken before the release, which may record errors of its own.
    const RecordedFailure failure = FailureOf(opened);
    ReleaseDevice();
    NoteCheckEnd(CheckResult::kOpenFailed, opened);
    AddLog(kOpenFailed);
    ShowStatus(status_.OpenFailed(failure));
    return;
  }
  NoteConnectedDevice();
  AddLog(kConnected);
  UpdateDevice->StopDevice();
  UpdateDevice->SetUsbInterface(0, 0);
  SetStatusCallbacks(StatusCallback(this, &UpdaterCore::StatusNewLine),
                     StatusCallback(this, &UpdaterCore::StatusAppendToLine), kStatusTag);
  SetProgressCallback(ProgressCallback(this, &UpdaterCore::OnProgress));
}

void UpdaterCore::ReportFirmwareVersion() { WriteVersionReport(); }

// The version report; true when it wrote the version line.
bool UpdaterCore::WriteVersionReport() {
  if (UpdateDevice == nullptr) return false;
  UpdateDevice->GetVersionFirmware();
  char version_text[kVersionTextBytes] = {};
  if (UpdateDevice->GetFWVersionString(version_text) != 0) return false;
  char date[kDateBytes] = {};
  if (UpdateDevice->GetFWVersionDate(date) != 0) return false;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t build = 0;
  uint8_t board_revision = 0;
  if (UpdateDevice->GetFWVersionNumbers(&major, &minor, &build, &board_revision) != 0) {
    return false;
  }
  BoardRevision = UpdateDevice->QueryBoardRevision();
  if (BoardRevision < 0) return false;
  // The request's own value only tells that the device answered; the
  // revision is the identity reply's byte.
  BoardRevision = board_revision;
  view_.ShowBoardRevisionName(BoardRevisionName(board_revision));
  const AnsiString date_text(date, strnlen(date, sizeof date));
  const std::string version =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
  const std::string date_line = platform::Narrow(OnOneLine(platform::Widen(date_text)));
  AddLogLine(platform::Widen(TrF(kVersionLine, {version, date_line})));
  return true;
}

UnicodeString UpdaterCore::BoardRevisionName(uint8_t revision) {
  if (revision < std::size(kBoardRevisionNames)) {
    return platform::Widen(kBoardRevisionNames[revision]);
  }
  return platform::Widen(kUnknownBoardRevision) + u" (" + platform::IntToStr(revision) + u")";
}

void UpdaterCore::ShowVerdict() {
  const bool not_required = UpdateDevice->FW_IsAtLeast(kTargetMajor, kTargetMinor, kTargetBuild);
  const bool suitable = BoardRevision == kSwapBoardRevision;
  if (not_required) {
    AddLog(kNotRequired);
  } else if (suitable) {
    AddLog(kSuitable);
  } else {
    AddLog(kUnsuitable);
  }
  ShowVerdictStatus(not_required, suitable);
  if (not_required || !suitable) {
    ReleaseDevice();
    return;
  }
  view_.SetUpdateEnabled(true);
}

// ---- the update command ----------------------------------------------------------

void UpdaterCore::Button_UpdateFWClick() {
  SeeAction("invoke_update");
  // A second command, or a check, reached from inside the running
  // procedure's waits would release the device the procedure still uses.
  if (UpdateRunning) return;
  view_.SetUpdateEnabled(false);
  if (UpdateDevice == nullptr) return;
  UpdateRunning = true;
  // Ends the command on every path, an exception included.
  struct EndOfCommand {
    UpdaterCore* core;
    ~EndOfCommand() { core->EndUpdateCommand(); }
  } end_of_command{this};

  ShowStatus(status_.UpdateStarted());
  ForgetLastError();
  // The device as the check that connected it found it.
  update_ = UpdateOutcome();
  update_.device = check_.device;
  update_.code = RunUpdateProcedure();
  if (update_.code < 0) {
    // Taken before the release, which may record errors of its own.
    ShowStatus(status_.UpdateFailed(FailureOf(update_.code)));
    ReleaseDevice();
    TellUpdateFinished(false);
    return;
  }
  if (AnotherDeviceReturned()) {
    // Nothing more is asked of a device that was never updated here.
    ShowStatus(status_.AnotherDeviceReturned(platform::Widen(update_.device.serial),
                                             platform::Widen(update_.serial_after)));
    ReleaseDevice();
    TellUpdateFinished(false);
    return;
  }
  TellUpdateFinished(FinishSuccessfulUpdate());
}

// The return is followed by port, so a device plugged into that port
// during the waits is taken for the one that left; the serial numbers the
// system keeps tell them apart. Where the system knows none, before or
// after, nothing can be told and the port stands.
bool UpdaterCore::AnotherDeviceReturned() {
  if (update_.device.serial.empty()) return false;
  update_.serial_after =
      platform::Current().Listing().Describe(update_.device.path).serial;
  update_.another_device =
      !update_.serial_after.empty() && update_.serial_after != update_.device.serial;
  return update_.another_device;
}

// The only place besides a release that clears UpdateRunning. A release of
// the running device that a notification asked for while the procedure ran
// is carried out here, once nothing uses the object any more.
void UpdaterCore::EndUpdateCommand() {
  UpdateRunning = false;
  if (release_after_update_) ReleaseDevice();
}

int UpdaterCore::RunUpdateProcedure() {
  if (BoardRevision == kSwapBoardRevision) {
    return UpdateDevice->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size);
  }
  if (IsLoaderBoardRevision(BoardRevision)) {
    // No image for these revisions is carried; the procedure refuses the
    // missing data block.
    return UpdateDevice->UpdateFirmwareLoader(nullptr, 0);
  }
  AddLog(kNoProcedure);
  return kvresult::kWrongState;
}

// A procedure that succeeded only says the device came back. The firmware
// identity read after its return says what it runs: a device that fell back
// to its old firmware, or another device that arrived on the same port
// during the waits, is not reported as updated. That identity is the cached
// one: the reopen after the return read it (a reopen whose identity read
// failed leaves the driver closed, and the procedure fails), and the version
// report refreshes it. So a device whose identity after the return is below
// the carried release is not updated, also when a later request of the
// version report (date, text, board revision) fails.
bool UpdaterCore::FinishSuccessfulUpdate() {
  const bool reported = WriteVersionReport();
  NoteFirmwareAfterUpdate();
  if (UpdateDevice->FW_IsAtLeast(kClosingMajor, kClosingMinor, kClosingBuild)) {
    UpdateDevice->OutVendorRequest(kvreq::kMode, kvreq::kModeValue,
                                   kvreq::kModeAfterUpdateIndex);
    UpdateDevice->OutVendorRequest(kvreq::kConfig, kvreq::kConfigCloseValue,
                                   kvreq::kConfigCloseIndex);
  }
  const bool new_firmware = UpdateDevice->FW_IsAtLeast(kTargetMajor, kTargetMinor, kTargetBuild);
  ShowUpdateOutcome(reported, new_firmware);
  if (!new_firmware) {
    AddLog(kNotTheNewFirmware);
    ReleaseDevice();
    return false;
  }
  AddLog(kNextDevice);
  return true;
}

void UpdaterCore::OnProgress(const UpdateProgress& progress) {
  view_.ShowProgress(progress);
  ShowStatus(status_.Progress(progress));
}

bool UpdaterCore::RequestClose() {
  if (CanClose()) return true;
  view_.ShowCloseRefused(platform::Widen(Tr(kCloseRefused)));
  return false;
}

void UpdaterView::ShowCloseRefused(const UnicodeString& text) {
  platform::MessageBox(text, platform::Widen(Tr(UpdaterCore::kCaption)),
                       platform::MB_ICONINFORMATION | platform::MB_OK);
}

// ---- the status area ----------------------------------------------------------------

void UpdaterCore::ShowStatus(const UpdaterStatus& status) { view_.ShowStatus(status); }

void UpdaterCore::ForgetLastError() { platform::SetLastError(platform::ERROR_SUCCESS_CODE); }

RecordedFailure UpdaterCore::FailureOf(int result) {
  RecordedFailure failure;
  failure.result = result;
  failure.error_code = platform::GetLastError();
  if (failure.error_code != platform::ERROR_SUCCESS_CODE) {
    failure.error_text = platform::LastErrorText();
  }
  return failure;
}

void UpdaterCore::ShowVerdictStatus(bool not_required, bool suitable) {
  if (not_required) {
    ShowStatus(status_.NotRequired(DeviceFirmwareText()));
  } else if (suitable) {
    const UnicodeString target = platform::IntToStr(kTargetMajor) + u"." +
                                 platform::IntToStr(kTargetMinor) + u"." +
                                 platform::IntToStr(kTargetBuild);
    ShowStatus(status_.Ready(DeviceFirmwareText(), target));
  } else {
    const bool named = BoardRevision >= 0 && BoardRevision <= UINT8_MAX;
    ShowStatus(status_.Unsuitable(
        named ? BoardRevisionName(static_cast<uint8_t>(BoardRevision)) : UnicodeString()));
  }
}

// `reported`: the refreshed version report wrote its line; `new_firmware`:
// the device runs the carried release or a later one.
void UpdaterCore::ShowUpdateOutcome(bool reported, bool new_firmware) {
  if (new_firmware) {
    ShowStatus(status_.UpdateSucceeded(reported ? DeviceFirmwareText() : UnicodeString()));
  } else {
    ShowStatus(status_.NotTheNewFirmware(DeviceFirmwareText()));
  }
}

// The connected device's firmware as its identity cache holds it: "2.1.400".
UnicodeString UpdaterCore::DeviceFirmwareText() const {
  if (UpdateDevice == nullptr) return UnicodeString();
  return platform::IntToStr(UpdateDevice->fw_major) + u"." +
         platform::IntToStr(UpdateDevice->fw_minor) + u"." +
         platform::IntToStr(UpdateDevice->fw_build);
}

// ---- outcomes ----------------------------------------------------------------------

namespace {

FirmwareVersion CachedFirmware(const KVUSB& device) {
  FirmwareVersion firmware;
  firmware.known = true;
  firmware.major = device.fw_major;
  firmware.minor = device.fw_minor;
  firmware.build = device.fw_build;
  firmware.date = device.fw_date;
  return firmware;
}

}  // namespace

void UpdaterCore::NoteCheckEnd(CheckResult result, int code) {
  check_.result = result;
  check_.code = code;
}

// The open has filled the device's identity cache.
void UpdaterCore::NoteConnectedDevice() { check_.device.firmware = CachedFirmware(*UpdateDevice); }

// The verdict ShowVerdict is about to log, from the refreshed cache and the
// report's board revision.
void UpdaterCore::NoteVerdict() {
  check_.device.firmware = CachedFirmware(*UpdateDevice);
  check_.device.board_revision = BoardRevision;
  if (UpdateDevice->FW_IsAtLeast(kTargetMajor, kTargetMinor, kTargetBuild)) {
    NoteCheckEnd(CheckResult::kNotRequired);
  } else if (BoardRevision == kSwapBoardRevision) {
    NoteCheckEnd(CheckResult::kSuitable);
  } else {
    NoteCheckEnd(CheckResult::kUnsuitable);
  }
}

void UpdaterCore::TellCheckFinished() {
  UpdaterOutcomeObserver* observer = CurrentUpdaterOutcomeObserver();
  if (observer == nullptr) return;
  check_.log = log_;
  observer->CheckFinished(check_);
}

void UpdaterCore::NoteFirmwareAfterUpdate() {
  update_.firmware_after = CachedFirmware(*UpdateDevice);
  update_.board_revision_after = BoardRevision;
}

void UpdaterCore::TellUpdateFinished(bool updated) {
  UpdaterOutcomeObserver* observer = CurrentUpdaterOutcomeObserver();
  if (observer == nullptr) return;
  update_.updated = updated;
  update_.log = log_;
  observer->UpdateFinished(update_);
}

// ---- device-change handling --------------------------------------------------------

void UpdaterCore::Dispatch(platform::TMessage& message) {
  if (message.Msg == platform::WM_DEVICECHANGE) KVUSB::OnDeviceChange(message);
}

void UpdaterCore::OnDeviceArrived(const UnicodeString& /*path*/, int /*isWinUsb*/) {
  if (UpdateDevice != nullptr && UpdateRunning) return;
  Button_CheckDeviceClick();
}

void UpdaterCore::OnDeviceRemoved(const UnicodeString& path) {
  if (UpdateDevice != nullptr && UpdateRunning) return;
  if (UpdaterOutcomeObserver* observer = CurrentUpdaterOutcomeObserver()) {
    observer->DeviceRemoved(path);
  }
  ReleaseDevice();
  Button_CheckDeviceClick();
}

void UpdaterCore::OnDeviceObjectRemoved(KVUSB* device) {
  if (UpdateDevice == nullptr || device != UpdateDevice) return;
  if (UpdateRunning) {
    // The procedure still works on this object: never delete it under it.
    release_after_update_ = true;
    return;
  }
  ReleaseDevice();
}
