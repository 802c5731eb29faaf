#include "app/updater_form.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>

#include "app/event_loop_bridge.h"

TForm1* Form1 = nullptr;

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

}  // namespace

// ---- construction and destruction ---------------------------------------------

TForm1::TForm1(QWidget* Owner) : QWidget(Owner) {
  CreateControls();
  Button_CheckDevice->hide();
  log_->SetUserEditHandler([this](const QStringList& lines) { TakeUserEdit(lines); });
  UpdaterView& view = *this;
  core_ = std::make_unique<UpdaterCore>(view);
}

TForm1::~TForm1() {
  core_.reset();
  if (Form1 == this) Form1 = nullptr;
}

// The controls as the form description builds them, with their design
// texts; the core's construction replaces those texts right afterwards.
void TForm1::CreateControls() {
  setWindowTitle(FromUtf8(UpdaterCore::kCaption));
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

  // A click during the core's own construction (its first check lets Qt's
  // events through) finds no core yet and is dropped.
  Button_CheckDevice = new QPushButton(FromUtf8(kCheckButtonCaption), this);
  Button_CheckDevice->setObjectName("Button_CheckDevice");
  anchors_->Add(Button_CheckDevice, kCheckButtonRect,
                FormAnchors::kLeft | FormAnchors::kBottom);
  connect(Button_CheckDevice, &QPushButton::clicked, this, [this] {
    if (!core_) return;
    EventLoopBridge::Guard([this] { Button_CheckDeviceClick(Button_CheckDevice); });
  });

  Button_UpdateFW = new QPushButton(FromUtf8(kUpdateButtonCaption), this);
  Button_UpdateFW->setObjectName("Button_UpdateFW");
  anchors_->Add(Button_UpdateFW, kUpdateButtonRect,
                FormAnchors::kRight | FormAnchors::kBottom);
  connect(Button_UpdateFW, &QPushButton::clicked, this, [this] {
    if (!core_) return;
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

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  anchors_->Apply(event->size());
}

// ---- what the core reports -------------------------------------------------------

void TForm1::LogCleared() { log_->Clear(); }

void TForm1::LogLineAdded(const UnicodeString& line) { log_->Add(ToQString(line)); }

void TForm1::LogLastLineReplaced(const UnicodeString& line) {
  if (log_->Count() == 0) {
    log_->Add(ToQString(line));
    return;
  }
  log_->SetLast(ToQString(line));
}

void TForm1::SetUpdateEnabled(bool enabled) { Button_UpdateFW->setEnabled(enabled); }

void TForm1::ShowHeader(const UnicodeString& header) { Label_Header->setText(ToQString(header)); }

void TForm1::ShowReleaseNote(const std::vector<UnicodeString>& lines) {
  release_note_->Clear();
  for (const UnicodeString& line : lines) release_note_->Add(ToQString(line));
}

void TForm1::ShowBoardRevisionName(const UnicodeString& name) {
  Memo1->setToolTip(ToQString(name));
}

// The user typed into the log: the core's list follows the box.
void TForm1::TakeUserEdit(const QStringList& lines) {
  if (!core_) return;
  std::vector<UnicodeString> edited;
  edited.reserve(static_cast<size_t>(lines.size()));
  for (const QString& line : lines) edited.push_back(line.toStdU16String());
  core_->TakeEditedLog(std::move(edited));
}

QStringList TForm1::LogLines() const {
  QStringList lines;
  for (const UnicodeString& line : core_->LogLines()) lines.append(ToQString(line));
  return lines;
}
