#include "app/qt/updater_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTextDocument>
#include <QTextLayout>
#include <QtMath>
#include <algorithm>

#include "app/qt/event_loop_bridge.h"
#include "app/core/language.h"

TForm1* Form1 = nullptr;

namespace {

// ---- the form description ---------------------------------------------------
const QSize kClientSize(664, 373);
const QRect kHeaderRect(8, 8, 648, 21);
const QRect kReleaseNoteRect(12, 35, 640, 99);
const QRect kLogRect(8, 140, 648, 199);
const QRect kCheckButtonRect(8, 345, 105, 25);
const QRect kUpdateButtonRect(403, 345, 253, 25);

// ---- the status area below the form -------------------------------------------
// Its frame sits this far below the form's area and above the window's
// bottom edge, indented like the log; inside, room for two lines of text.
constexpr int kStatusTopGap = 2;
constexpr int kStatusBottomMargin = 4;
constexpr int kStatusSideMargin = 8;
constexpr int kStatusInnerMargin = 3;
constexpr int kTransferBarWidth = 160;
// Text colours of a failure and of a finished update.
const QColor kFailedColour(0xA0, 0x00, 0x00);
const QColor kDoneColour(0x00, 0x70, 0x00);

// ---- the minimum size -----------------------------------------------------------
// Room a label needs beyond its text's advance (rounding, the style's
// margins), in px.
constexpr int kTextSlack = 4;
// The release note is tried at window widths from this one up, in steps.
constexpr int kNarrowestWindow = 320;
constexpr int kWidthStep = 4;

// Design texts, replaced at construction before the window is shown.
const char* const kDesignHeader =
    "Kalvoro R7/R7M:    Firmware Update auf Version  2.0.970 vom 13.04.2002";
const char* const kCheckButtonCaption = N_("Gerät untersuchen");
// Alt+N presses the update button.
const char* const kUpdateButtonCaption = N_("&Neue Firmware laden");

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

// Height of `text` laid out in `width` px the way a plain text box lays out
// a line of its text: wrapped at word boundaries (anywhere in a word too
// long for the line), each line with its leading.
int WrappedHeight(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  qreal height = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLeadingIncluded(true);
    line.setLineWidth(width);
    height += line.height();
  }
  layout.endLayout();
  return qCeil(height);
}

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
  // The first focus: the update button when it is enabled (SetUpdateEnabled
  // gave it the focus), else the form, never a text box with its caret. The
  // form takes the focus only when given it (Tab passes it by), and keeps it
  // when the window is activated.
  setFocusPolicy(Qt::ClickFocus);
  if (!Button_UpdateFW->isEnabled()) setFocus(Qt::OtherFocusReason);
  // The header and the release note have their texts now.
  setMinimumSize(MinimumClientSize());
}

TForm1::~TForm1() {
  core_.reset();
  if (Form1 == this) Form1 = nullptr;
}

// The controls as the form description builds them, with their design
// texts; the core's construction replaces those texts right afterwards.
void TForm1::CreateControls() {
  setWindowTitle(FromUtf8(Tr(UpdaterCore::kCaption)));
  resize(kClientSize + QSize(0, kStatusAreaHeight));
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
  Button_CheckDevice = new QPushButton(FromUtf8(Tr(kCheckButtonCaption)), this);
  Button_CheckDevice->setObjectName("Button_CheckDevice");
  anchors_->Add(Button_CheckDevice, kCheckButtonRect,
                FormAnchors::kLeft | FormAnchors::kBottom);
  connect(Button_CheckDevice, &QPushButton::clicked, this, [this] {
    if (!core_) return;
    EventLoopBridge::Guard([this] { Button_CheckDeviceClick(Button_CheckDevice); });
  });

  Button_UpdateFW = new QPushButton(FromUtf8(Tr(kUpdateButtonCaption)), this);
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

  // Tab leaves the text boxes (it inserts no tab character), and the
  // update button presses on Enter as well as Space.
  for (QPlainTextEdit* box : {Memo1, Memo2}) {
    box->setTabChangesFocus(true);
    box->installEventFilter(this);
  }
  Button_UpdateFW->setAutoDefault(true);
  Button_UpdateFW->setDefault(true);

  // Tab order 0..3: log, check button, update button, release note.
  setTabOrder(Memo1, Button_CheckDevice);
  setTabOrder(Button_CheckDevice, Button_UpdateFW);
  setTabOrder(Button_UpdateFW, Memo2);

  CreateStatusArea();
  ApplyFonts();
  ApplyColours();
}

// A sunken strip under the form: the status text (wrapping to a second
// line when it must) and the transfer's bar, shown only while the body
// goes out.
void TForm1::CreateStatusArea() {
  Panel_Status = new QFrame(this);
  Panel_Status->setObjectName("Panel_Status");
  Panel_Status->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  Panel_Status->setGeometry(kStatusSideMargin, kClientSize.height() + kStatusTopGap,
                            kClientSize.width() - 2 * kStatusSideMargin,
                            kStatusAreaHeight - kStatusTopGap - kStatusBottomMargin);

  Label_Status = new QLabel(Panel_Status);
  Label_Status->setObjectName("Label_Status");
  Label_Status->setWordWrap(true);
  Label_Status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  Label_Status->setTextFormat(Qt::PlainText);

  ProgressBar_Transfer = new QProgressBar(Panel_Status);
  ProgressBar_Transfer->setObjectName("ProgressBar_Transfer");
  ProgressBar_Transfer->setRange(0, 100);
  ProgressBar_Transfer->setFixedWidth(kTransferBarWidth);
  ProgressBar_Transfer->setFormat("%p %");
  ProgressBar_Transfer->hide();

  auto* layout = new QHBoxLayout(Panel_Status);
  layout->setContentsMargins(kStatusInnerMargin, 0, kStatusInnerMargin, 0);
  layout->addWidget(Label_Status, 1);
  layout->addWidget(ProgressBar_Transfer, 0, Qt::AlignVCenter);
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
  const QSize client = event->size();
  anchors_->Apply(QSize(client.width(), client.height() - kStatusAreaHeight));
  Panel_Status->setGeometry(kStatusSideMargin, client.height() - kStatusAreaHeight + kStatusTopGap,
                            std::max(0, client.width() - 2 * kStatusSideMargin),
                            kStatusAreaHeight - kStatusTopGap - kStatusBottomMargin);
}

// From the form's design: the button is anchored to the bottom, so its
// distance from the bottom never changes, and is known before the first
// layout has placed it.
int TForm1::ButtonRowAndStatusHeight() const {
  return kClientSize.height() - kUpdateButtonRect.top() + kStatusAreaHeight;
}

void TForm1::closeEvent(QCloseEvent* event) {
  bool may_close = true;
  if (core_) EventLoopBridge::Guard([&] { may_close = core_->RequestClose(); });
  if (may_close) {
    if (close_refused_ != nullptr) close_refused_->hide();
    event->accept();
  } else {
    event->ignore();
  }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn && (watched == Memo1 || watched == Memo2)) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason == Qt::ActiveWindowFocusReason || reason == Qt::OtherFocusReason) {
      QWidget* instead = Button_UpdateFW->isEnabled() ? static_cast<QWidget*>(Button_UpdateFW)
                                                      : static_cast<QWidget*>(this);
      QMetaObject::invokeMethod(
          this, [instead] { instead->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
    }
  }
  return QWidget::eventFilter(watched, event);
}

// A modeless box: it runs no loop of its own, so the update's waits go on
// while it is open; shown again (raised) on each refusal.
void TForm1::ShowCloseRefused(const UnicodeString& text) {
  if (close_refused_ == nullptr) {
    close_refused_ = new QMessageBox(QMessageBox::Information, windowTitle(), ToQString(text),
                                     QMessageBox::Ok, this);
    close_refused_->setObjectName("CloseRefusedNotice");
    close_refused_->setWindowModality(Qt::NonModal);
  } else {
    close_refused_->setText(ToQString(text));
  }
  close_refused_->show();
  close_refused_->raise();
}

// ---- the minimum size -------------------------------------------------------------

// Height: the form's design height, since the log keeps its height and its
// distance from the bottom while the release note keeps its place at the
// top; any less and they overlap. Width: the header on one line, the
// release note within its box, the update button beside the left margin.
QSize TForm1::MinimumClientSize() const {
  const int header = QFontMetrics(Label_Header->font()).horizontalAdvance(Label_Header->text()) +
                     (kClientSize.width() - kHeaderRect.width()) + kTextSlack;
  // The update button keeps its right margin and needs the left one.
  const int button = kCheckButtonRect.left() + kUpdateButtonRect.width() +
                     (kClientSize.width() - kUpdateButtonRect.left() - kUpdateButtonRect.width());
  const int width = std::max({header, MinimumReleaseNoteWidth(), button});
  return QSize(width, kClientSize.height() + kStatusAreaHeight);
}

void TForm1::FitIntoScreen() {
  const QScreen* shown_on = screen();
  if (shown_on == nullptr) return;
  const QRect available = shown_on->availableGeometry();
  // Room for the window manager's frame around the client area.
  const QSize frame(16, 40);
  const QSize room = (available.size() - frame).expandedTo(QSize(1, 1));
  if (width() > room.width() || height() > room.height()) {
    setMinimumSize(minimumSize().boundedTo(room));
    resize(size().boundedTo(room));
  }
  const QRect wanted(frameGeometry().topLeft(), size() + frame);
  if (!available.contains(wanted)) {
    move(available.left() + (available.width() - width() - frame.width()) / 2,
         available.top() + (available.height() - height() - frame.height()) / 2);
  }
}

// The narrowest window in which the release note, wrapped at the box's
// width as the box wraps it, fits the box's fixed height.
int TForm1::MinimumReleaseNoteWidth() const {
  const int margin = static_cast<int>(Memo2->document()->documentMargin());
  const int frame = Memo2->frameWidth();
  // The lines sit between a margin above and below; the box scrolls unless
  // the last line also ends a margin and a pixel above its bottom edge.
  const int available = kReleaseNoteRect.height() - 2 * frame - 3 * margin - 1;
  const int outside = kClientSize.width() - kReleaseNoteRect.width();
  const QStringList lines = release_note_->Lines();
  for (int width = kNarrowestWindow; width < kClientSize.width(); width += kWidthStep) {
    const int text_width = width - outside - 2 * frame - 2 * margin - kTextSlack;
    int height = 0;
    for (const QString& line : lines) height += WrappedHeight(line, Memo2->font(), text_width);
    if (height <= available) return width;
  }
  return kClientSize.width();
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

// An enabled button takes the focus, so Enter or Space starts the update.
// Before a disabled button loses it, the form itself takes it: Qt would
// hand it on to a text box, whose caret blinks (and wakes the program)
// for as long as the window stays focused.
void TForm1::SetUpdateEnabled(bool enabled) {
  // focusWidget(): the window's focus, also while it is hidden or inactive.
  if (!enabled && focusWidget() == Button_UpdateFW) setFocus(Qt::OtherFocusReason);
  Button_UpdateFW->setEnabled(enabled);
  if (enabled) Button_UpdateFW->setFocus(Qt::OtherFocusReason);
}

void TForm1::ShowHeader(const UnicodeString& header) { Label_Header->setText(ToQString(header)); }

void TForm1::ShowReleaseNote(const std::vector<UnicodeString>& lines) {
  release_note_->Clear();
  for (const UnicodeString& line : lines) release_note_->Add(ToQString(line));
}

void TForm1::ShowBoardRevisionName(const UnicodeString& name) {
  Memo1->setToolTip(ToQString(name));
}

void TForm1::ShowStatus(const UpdaterStatus& status) {
  const QString text = ToQString(status.text);
  Label_Status->setText(text);
  // The whole text (in case two lines cut it) and the diagnostics behind it.
  const QString detail = ToQString(status.detail);
  Panel_Status->setToolTip(detail.isEmpty() ? text : text + "\n\n" + detail);

  QPalette colours = Label_Status->palette();
  QColor colour = palette().color(QPalette::WindowText);
  if (status.kind == StatusKind::kFailed) colour = kFailedColour;
  if (status.kind == StatusKind::kDone) colour = kDoneColour;
  colours.setColor(QPalette::WindowText, colour);
  Label_Status->setPalette(colours);

  ProgressBar_Transfer->setVisible(status.percent >= 0);
  if (status.percent >= 0) ProgressBar_Transfer->setValue(status.percent);
  // The body goes out without the loop turning: draw now, without letting
  // any event (or platform message) through.
  if (Panel_Status->isVisible()) Panel_Status->repaint();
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

bool CloseAndQuit(TForm1& form) {
  if (form.isVisible() && !form.close()) return false;
  QCoreApplication::quit();
  return true;
}
