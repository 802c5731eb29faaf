#include "app/updater_form.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <cstring>
#include <iterator>
#include <vector>

#include "app/event_loop_bridge.h"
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

TForm1* Form1 = nullptr;

const char* const TForm1::kCaption = "KVR7 Firmware Update";
const char* const TForm1::kHeader =
    "Kalvoro R7/R7M:    Firmware Update auf Version 2.2.512 vom 05.09.2024";

namespace {

// ---- the form description ---------------------------------------------------
const QSize kClientSize(664, 373);
const QRect kHeaderRect(8, 8, 648, 21);
const QRect kReleaseNoteRect(12, 35, 640, 99);
const QRect kLogRect(8, 140, 648, 199);
const QRect kCheckButtonRect(8, 345, 105, 25);
const QRect kUpdateButtonRect(403, 345, 253, 25);

// Design texts, replaced at construction before the window is shown.
const char* const kDesignHeader =
    "Kalvoro R7/R7M:    Firmware Update auf Version  2.0.970 vom 13.04.2002";
const char* const kCheckButtonCaption = "Gerät untersuchen";
const char* const kUpdateButtonCaption = "Neue Firmware laden";

// Font heights in pixels. The form's font is 8 point (character height 11
// px); the header's is given as a cell height of 18 px, which is a character
// height of 15 px for Tahoma's metrics; the update button's character height
// is 13 px.
constexpr int kFormFontPixels = 11;
constexpr int kHeaderFontPixels = 15;
constexpr int kUpdateButtonFontPixels = 13;
const char* const kFontFamily = "Tahoma";
// Used in this order where Tahoma is not installed: fonts of the same width
// class first, then what every Linux desktop has.
const QStringList kFallbackFamilies = {"Tahoma", "Verdana", "DejaVu Sans",
                                       "Liberation Sans", "Noto Sans"};

const char* const kReleaseNote[] = {
    "Diese Version enthält folgende Korrekturen und Erweiterungen:",
    "  -  Verwenden des generischen WinUSB-Treibers.",
    "",
    "Falls Sie einen älteren Kalvoro besitzen, können Sie mit dieser Software die "
    "neuen Funktionen einspielen.",
};

// ---- the device check -------------------------------------------------------
// Names of board revisions 0 to 6, by revision; later ones are unknown.
const char* const kBoardRevisionNames[] = {"Olimex-Board", "Rev00", "Rev01", "Rev03",
                                           "Rev04",        "Rev05", "Rev06"};
const char* const kUnknownBoardRevision = "unknown";
constexpr int32_t kNoBoardRevision = -1;
constexpr int32_t kDiagnosticThreshold = 5;
constexpr int kStatusTag = 0;
constexpr int kAcceptedProductIds[] = {3, 5, 6, 7};
// The firmware this updater carries: 2.2.512.
constexpr uint8_t kTargetMajor = 2;
constexpr uint8_t kTargetMinor = 2;
constexpr uint32_t kTargetBuild = 512;
constexpr int32_t kSwapBoardRevision = 6;
constexpr int32_t kLoaderBoardRevisions[] = {4, 3, 2};
// Firmware from this version on knows the two closing requests: 2.0.327.
constexpr uint8_t kClosingMajor = 2;
constexpr uint8_t kClosingMinor = 0;
constexpr uint32_t kClosingBuild = 327;
// Buffer sizes the identity requests fill, in bytes.
constexpr size_t kVersionTextBytes = 64;
constexpr size_t kDateBytes = 32;

// Log texts.
const char* const kSearchFailed = "Fehler beim Suchen nach Geräten.";
const char* const kNoDevice = "Es wurde kein Gerät gefunden.";
const char* const kOneDevice = "Es wurde ein Gerät gefunden.";
const char* const kSeveralDevicesPrefix = "Es wurden ";
const char* const kSeveralDevicesSuffix =
    " Geräte gefunden. Bitte nur 1 Gerät für das Update anstecken.";
const char* const kTypeUnknown = "Gerätetyp lässt sich nicht feststellen.";
const char* const kForeignProduct = "Gerät ist nicht vom Typ Kalvoro R7.";
const char* const kOpenFailed = "Kommunikation mit Gerät ist fehlgeschlagen.";
const char* const kConnected = "Mit Gerät verbunden.";
const char* const kVersionPrefix = "Gerät enthält Firmware Version ";
const char* const kVersionDateSeparator = " vom ";
const char* const kNotRequired = "Ein Update ist nicht erforderlich.";
const char* const kSuitable = "Das Update ist für das Gerät geeignet.";
const char* const kUnsuitable = "Das Update ist für das Gerät ungeeignet.";
const char* const kNoProcedure = "Unbekannter Gerätetyp: Update ist nicht möglich.";
const char* const kNextDevice =
    "Wenn Sie weitere Kalvoro aktualisieren wollen, dann können Sie jetzt den "
    "nächsten anschließen.";
const char* const kRegistrationFailedPrefix = "RegisterDeviceNotification failed: ";
const char* const kRegistrationFailedCaption = "Info";

QString ToQString(const UnicodeString& text) { return QString::fromStdU16String(text); }
QString FromUtf8(const char* text) { return QString::fromUtf8(text); }

QFont FormFont(int pixels, bool bold) {
  QFont font(kFontFamily);
  font.setFamilies(kFallbackFamilies);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

bool IsAcceptedProduct(int product_id) {
  for (int accepted : kAcceptedProductIds) {
    if (product_id == accepted) return true;
  }
  return false;
}

bool IsLoaderBoardRevision(int32_t revision) {
  for (int32_t loader : kLoaderBoardRevisions) {
    if (revision == loader) return true;
  }
  return false;
}

}  // namespace

// ---- construction and destruction ---------------------------------------------

TForm1::TForm1(QWidget* Owner)
    : QWidget(Owner),
      UpdateDevice(nullptr),
      UpdateRunning(false),
      BoardRevision(kNoBoardRevision) {
  CreateControls();
  Label_Header->setText(FromUtf8(kHeader));
  Button_CheckDevice->hide();
  log_->Clear();
  release_note_->Clear();
  SetReleaseNote();
  UpdateDevice = nullptr;
  UpdateRunning = false;
  BoardRevision = kNoBoardRevision;

  KVUSB::SetManageDeviceMap(true);
  RegisterNotifications();
  InstallDeviceChangeCallbacks();

  Button_CheckDeviceClick(nullptr);
}

TForm1::~TForm1() {
  KVUSB::SetManageDeviceMap(false);
  ReleaseDevice();
  KVUSB::ClearDeviceChangeCallbacks();
  KVUSB::UnregisterDeviceNotification();
  // Nothing queued for this window may be dispatched after it is gone.
  platform::MessageQueue::Instance().Forget(this);
  if (Form1 == this) Form1 = nullptr;
}

// The controls as the form description builds them, with their design
// texts; construction replaces those texts right afterwards.
void TForm1::CreateControls() {
  setWindowTitle(FromUtf8(kCaption));
  resize(kClientSize);
  anchors_ = std::make_unique<FormAnchors>(kClientSize);

  Label_Header = new QLabel(FromUtf8(kDesignHeader), this);
  Label_Header->setObjectName("Label_Header");
  Label_Header->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Label_Header->setWordWrap(true);
  anchors_->Add(Label_Header, kHeaderRect,
                FormAnchors::kLeft | FormAnchors::kTop | FormAnchors::kRight);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  log_ = std::make_unique<MemoLines>(Memo1);
  log_->Assign({"Memo1"});
  anchors_->Add(Memo1, kLogRect,
                FormAnchors::kLeft | FormAnchors::kRight | FormAnchors::kBottom);

  Button_CheckDevice = new QPushButton(FromUtf8(kCheckButtonCaption), this);
  Button_CheckDevice->setObjectName("Button_CheckDevice");
  anchors_->Add(Button_CheckDevice, kCheckButtonRect,
                FormAnchors::kLeft | FormAnchors::kBottom);
  connect(Button_CheckDevice, &QPushButton::clicked, this, [this] {
    EventLoopBridge::Guard([this] { Button_CheckDeviceClick(Button_CheckDevice); });
  });

  Button_UpdateFW = new QPushButton(FromUtf8(kUpdateButtonCaption), this);
  Button_UpdateFW->setObjectName("Button_UpdateFW");
  anchors_->Add(Button_UpdateFW, kUpdateButtonRect,
                FormAnchors::kRight | FormAnchors::kBottom);
  connect(Button_UpdateFW, &QPushButton::clicked, this, [this] {
    EventLoopBridge::Guard([this] { Button_UpdateFWClick(Button_UpdateFW); });
  });

  Memo2 = new QPlainTextEdit(this);
  Memo2->setObjectName("Memo2");
  Memo2->setFrameShape(QFrame::NoFrame);
  release_note_ = std::make_unique<MemoLines>(Memo2);
  release_note_->Assign({"Memo2"});
  anchors_->Add(Memo2, kReleaseNoteRect,
                FormAnchors::kLeft | FormAnchors::kTop | FormAnchors::kRight);

  // Tab order 0..3: log, check button, update button, release note.
  setTabOrder(Memo1, Button_CheckDevice);
  setTabOrder(Button_CheckDevice, Button_UpdateFW);
  setTabOrder(Button_UpdateFW, Memo2);

  ApplyFonts();
  ApplyColours();
}

void TForm1::ApplyFonts() {
  setFont(FormFont(kFormFontPixels, false));
  Label_Header->setFont(FormFont(kHeaderFontPixels, true));
  Button_UpdateFW->setFont(FormFont(kUpdateButtonFontPixels, true));
}

// The form and both text boxes have the button face colour; the header sits
// on the highlighted-text colour, as the system colours of the desktop give
// them.
void TForm1::ApplyColours() {
  const QPalette system = QApplication::palette();
  const QColor button_face = system.color(QPalette::Button);
  const QColor highlight_text = system.color(QPalette::HighlightedText);

  QPalette form = palette();
  form.setColor(QPalette::Window, button_face);
  setPalette(form);
  setAutoFillBackground(true);

  QPalette header = Label_Header->palette();
  header.setColor(QPalette::Window, highlight_text);
  Label_Header->setPalette(header);
  Label_Header->setAutoFillBackground(true);

  for (QPlainTextEdit* box : {Memo1, Memo2}) {
    QPalette colours = box->palette();
    colours.setColor(QPalette::Base, button_face);
    box->setPalette(colours);
  }
}

void TForm1::SetReleaseNote() {
  for (const char* line : kReleaseNote) release_note_->Add(FromUtf8(line));
}

void TForm1::RegisterNotifications() {
  if (KVUSB::RegisterDeviceNotificationW(this) >= 0) return;
  const uint32_t error = platform::GetLastError();
  platform::MessageBox(platform::Widen(kRegistrationFailedPrefix) +
                           platform::IntToStr(error),
                       platform::Widen(kRegistrationFailedCaption), platform::MB_OK);
}

void TForm1::InstallDeviceChangeCallbacks() {
  KVUSB::SetDeviceChangeCallbacks(DeviceArrivedCallback(this, &TForm1::OnDeviceArrived),
                                  DeviceRemovedCallback(this, &TForm1::OnDeviceRemoved));
  KVUSB::SetDeviceChangeCallbacks(
      DeviceArrivedCallback(this, &TForm1::OnDeviceArrived),
      DeviceObjectCallback(this, &TForm1::OnDeviceObjectRemoved));
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  anchors_->Apply(event->size());
}

// ---- log ---------------------------------------------------------------------

void TForm1::AddLogLine(const UnicodeString& line) { log_->Add(ToQString(line)); }

void TForm1::StatusNewLine(int /*tag*/, const UnicodeString& text) { AddLogLine(text); }

void TForm1::StatusAppendToLine(int tag, const UnicodeString& text) {
  if (log_->Count() == 0) {
    StatusNewLine(tag, text);
    return;
  }
  log_->SetLast(log_->Line(log_->Count() - 1) + ToQString(text));
}

void TForm1::AddLog(const char* utf8_line) { AddLogLine(platform::Widen(utf8_line)); }

// ---- device slot -------------------------------------------------------------

void TForm1::ReleaseDevice() {
  if (UpdateDevice == nullptr) return;
  delete UpdateDevice;
  UpdateDevice = nullptr;
  UpdateRunning = false;
  BoardRevision = kNoBoardRevision;
  release_after_update_ = false;
}

// ---- the device check ----------------------------------------------------------

void TForm1::Button_CheckDeviceClick(QObject* /*Sender*/) {
  Button_UpdateFW->setEnabled(false);
  ConnectDevice();
  if (UpdateDevice == nullptr) return;
  ReportFirmwareVersion();
  ShowVerdict();
}

void TForm1::ConnectDevice() {
  ReleaseDevice();
  log_->Clear();
  Memo1->setToolTip(QString());  // the board name goes with the version line
  ProcessMessagesInCheck();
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
void TForm1::ProcessMessagesInCheck() {
  platform::ProcessMessages();
  if (UpdateDevice == nullptr) return;
  ReleaseDevice();
  Button_UpdateFW->setEnabled(false);
}

bool TForm1::FindOneDevice(UnicodeString* path, int* driver_kind) {
  std::vector<UnicodeString> legacy;
  std::vector<UnicodeString> winusb;
  if (KVUSB::FindDevices(&legacy, &LegacyInterfaceClass) != 0 ||
      KVUSB::FindDevices(&winusb, &WinUsbInterfaceClass) != 0) {
    AddLog(kSearchFailed);
    return false;
  }
  const size_t count = legacy.size() + winusb.size();
  if (count == 0) {
    AddLog(kNoDevice);
    return false;
  }
  if (count >= 2) {
    AddLogLine(platform::Widen(kSeveralDevicesPrefix) +
               platform::IntToStr(static_cast<long long>(count)) +
               platform::Widen(kSeveralDevicesSuffix));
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
  return true;
}

void TForm1::IdentifyAndOpen(const UnicodeString& path, int driver_kind) {
  const AnsiString narrow_path = platform::Narrow(path);
  int product_id = 0;
  int release = 0;
  if (KVUSB::DetermineProductID(narrow_path, product_id, release,
                                static_cast<unsigned int>(driver_kind)) < 0) {
    AddLog(kTypeUnknown);
    return;
  }
  if (!IsAcceptedProduct(product_id)) {
    AddLog(kForeignProduct);
    return;
  }
  UpdateDevice = new KVR7FWUpdateDevice(driver_kind);
  UpdateDevice->threshold = kDiagnosticThreshold;
  if (UpdateDevice->DoOpenDevice(narrow_path) < 0) {
    ReleaseDevice();
    AddLog(kOpenFailed);
    return;
  }
  AddLog(kConnected);
  UpdateDevice->StopDevice();
  UpdateDevice->SetUsbInterface(0, 0);
  SetStatusCallbacks(StatusCallback(this, &TForm1::StatusNewLine),
                     StatusCallback(this, &TForm1::StatusAppendToLine), kStatusTag);
}

void TForm1::ReportFirmwareVersion() {
  if (UpdateDevice == nullptr) return;
  UpdateDevice->GetVersionFirmware();
  char version_text[kVersionTextBytes] = {};
  if (UpdateDevice->GetFWVersionString(version_text) != 0) return;
  char date[kDateBytes] = {};
  if (UpdateDevice->GetFWVersionDate(date) != 0) return;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t build = 0;
  uint8_t board_revision = 0;
  if (UpdateDevice->GetFWVersionNumbers(&major, &minor, &build, &board_revision) != 0) return;
  BoardRevision = UpdateDevice->QueryBoardRevision();
  if (BoardRevision < 0) return;
  // The request's own value only tells that the device answered; the
  // revision is the identity reply's byte.
  BoardRevision = board_revision;
  Memo1->setToolTip(ToQString(BoardRevisionName(board_revision)));
  const AnsiString date_text(date, strnlen(date, sizeof date));
  AddLogLine(platform::Widen(kVersionPrefix) + platform::IntToStr(major) + u"." +
             platform::IntToStr(minor) + u"." + platform::IntToStr(build) +
             platform::Widen(kVersionDateSeparator) + platform::Widen(date_text));
}

UnicodeString TForm1::BoardRevisionName(uint8_t revision) {
  if (revision < std::size(kBoardRevisionNames)) {
    return platform::Widen(kBoardRevisionNames[revision]);
  }
  return platform::Widen(kUnknownBoardRevision) + u" (" + platform::IntToStr(revision) + u")";
}

void TForm1::ShowVerdict() {
  const bool not_required = UpdateDevice->FW_IsAtLeast(kTargetMajor, kTargetMinor, kTargetBuild);
  const bool suitable = BoardRevision == kSwapBoardRevision;
  if (not_required) {
    AddLog(kNotRequired);
  } else if (suitable) {
    AddLog(kSuitable);
  } else {
    AddLog(kUnsuitable);
  }
  if (not_required || !suitable) {
    ReleaseDevice();
    return;
  }
  Button_UpdateFW->setEnabled(true);
}

// ---- the update command ----------------------------------------------------------

void TForm1::Button_UpdateFWClick(QObject* /*Sender*/) {
  Button_UpdateFW->setEnabled(false);
  if (UpdateDevice == nullptr) return;
  UpdateRunning = true;
  // Ends the command on every path, an exception included. A release of the
  // running device that a notification asked for while the procedure ran is
  // carried out here, once nothing uses the object any more.
  struct EndOfCommand {
    TForm1* form;
    ~EndOfCommand() {
      form->UpdateRunning = false;
      if (form->release_after_update_) form->ReleaseDevice();
    }
  } end_of_command{this};

  if (RunUpdateProcedure() < 0) {
    ReleaseDevice();
    return;
  }
  FinishSuccessfulUpdate();
}

int TForm1::RunUpdateProcedure() {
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

void TForm1::FinishSuccessfulUpdate() {
  ReportFirmwareVersion();
  if (UpdateDevice->FW_IsAtLeast(kClosingMajor, kClosingMinor, kClosingBuild)) {
    UpdateDevice->OutVendorRequest(kvreq::kMode, kvreq::kModeValue,
                                   kvreq::kModeAfterUpdateIndex);
    UpdateDevice->OutVendorRequest(kvreq::kConfig, kvreq::kConfigCloseValue,
                                   kvreq::kConfigCloseIndex);
  }
  AddLog(kNextDevice);
}

// ---- device-change handling --------------------------------------------------------

void TForm1::Dispatch(platform::TMessage& message) {
  if (message.Msg == platform::WM_DEVICECHANGE) KVUSB::OnDeviceChange(message);
}

void TForm1::OnDeviceArrived(const UnicodeString& /*path*/, int /*isWinUsb*/) {
  if (UpdateDevice != nullptr && UpdateRunning) return;
  Button_CheckDeviceClick(nullptr);
}

void TForm1::OnDeviceRemoved(const UnicodeString& /*path*/) {
  if (UpdateDevice != nullptr && UpdateRunning) return;
  ReleaseDevice();
  Button_CheckDeviceClick(nullptr);
}

void TForm1::OnDeviceObjectRemoved(KVUSB* device) {
  if (UpdateDevice == nullptr || device != UpdateDevice) return;
  if (UpdateRunning) {
    // The procedure still works on this object: never delete it under it.
    release_after_update_ = true;
    return;
  }
  ReleaseDevice();
}
