// TForm1: the updater's main window (module UpdaterForm) in Qt. A header
// naming the firmware this updater carries, a fixed release note, the
// progress log and the update button. The window's logic, its device slot
// and the log's line list live in its UpdaterCore; the form builds the
// controls, shows what the core reports through the UpdaterView calls, and
// forwards the clicks and the platform's messages to the core.
//
// Below the form the window grows by a status area that is not part of the
// form description: one line (two when it wraps) saying what the updater
// does and why, a progress bar while the firmware body goes out, and the
// diagnostic text in its tool tip. The form's controls keep their design
// places and anchors relative to the area above it.
//
// Everything runs on the UI thread. Every entry from Qt into the core goes
// through EventLoopBridge::Guard, so no exception crosses Qt's event loop.
#pragma once

#include <QStringList>
#include <QWidget>
#include <memory>

#include "app/qt/form_anchors.h"
#include "app/qt/memo_lines.h"
#include "app/core/updater_core.h"
#include "app/core/updater_view.h"
#include "platform/types.h"

class KVUSB;
class KVR7FWUpdateDevice;
class QCloseEvent;
class QFrame;
class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QObject;

class TForm1 : public QWidget, private UpdaterView {
 public:
  // Builds the controls and the core; the core's construction runs the
  // first device check before the window is shown. `Owner` is the parent
  // widget (null for the main window).
  explicit TForm1(QWidget* Owner = nullptr);
  ~TForm1() override;

  // Controls, in the form description's declaration order.
  QLabel* Label_Header;
  QPlainTextEdit* Memo1;
  QPushButton* Button_CheckDevice;
  QPushButton* Button_UpdateFW;
  QPlainTextEdit* Memo2;

  // The status area under the form, its text and the transfer's bar.
  QFrame* Panel_Status;
  QLabel* Label_Status;
  QProgressBar* ProgressBar_Transfer;

  // Height the window grows by below the form for the status area, in px.
  static constexpr int kStatusAreaHeight = 38;
  // The smallest client size at which the header, the release note, the
  // log, the button and the status area are whole and do not overlap (it
  // depends on the fonts the machine has).
  QSize MinimumClientSize() const;
  // Before the window is shown: shrinks it (below its minimum if need be)
  // and moves it into its screen's work area, so a large scale factor on a
  // small screen does not put the update button off the screen.
  void FitIntoScreen();

  // The window's operations, carried out by the core.
  void AddLogLine(const UnicodeString& line) { core_->AddLogLine(line); }
  void StatusNewLine(int tag, const UnicodeString& text) { core_->StatusNewLine(tag, text); }
  void StatusAppendToLine(int tag, const UnicodeString& text) {
    core_->StatusAppendToLine(tag, text);
  }
  void ReleaseDevice() { core_->ReleaseDevice(); }
  void ConnectDevice() { core_->ConnectDevice(); }
  // `Sender` is null when the system runs the check.
  void Button_CheckDeviceClick(QObject* /*Sender*/) { core_->Button_CheckDeviceClick(); }
  void ReportFirmwareVersion() { core_->ReportFirmwareVersion(); }
  void Button_UpdateFWClick(QObject* /*Sender*/) { core_->Button_UpdateFWClick(); }
  // Platform message dispatch: the core hands WM_DEVICECHANGE to the USB
  // layer. The core itself is the target registered for notifications.
  void Dispatch(platform::TMessage& message) { core_->Dispatch(message); }
  void OnDeviceArrived(const UnicodeString& path, int isWinUsb) {
    core_->OnDeviceArrived(path, isWinUsb);
  }
  void OnDeviceRemoved(const UnicodeString& path) { core_->OnDeviceRemoved(path); }
  void OnDeviceObjectRemoved(KVUSB* device) { core_->OnDeviceObjectRemoved(device); }

  // The notice that a close was refused, or null if none was ever shown.
  QMessageBox* CloseRefusedNotice() const { return close_refused_; }

  // Read-only views for the program entries and the tests.
  UpdaterCore& Core() { return *core_; }
  QStringList LogLines() const;
  QStringList ReleaseNoteLines() const { return release_note_->Lines(); }
  bool HasDevice() const { return core_->HasDevice(); }
  // From the update button's top to the window's bottom (the button row and
  // the status strip), in px: what another window must leave uncovered.
  int ButtonRowAndStatusHeight() const;
  KVR7FWUpdateDevice* Device() const { return core_->Device(); }
  bool IsUpdateRunning() const { return core_->IsUpdateRunning(); }
  int CurrentBoardRevision() const { return core_->CurrentBoardRevision(); }
  bool CanClose() const { return core_->CanClose(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Refused while an update runs, with a notice saying why that leaves the
  // update running (ShowCloseRefused).
  void closeEvent(QCloseEvent* event) override;
  // A text box that gets the focus by the window's activation (not by the
  // user's click or Tab) hands it on to the update button or the form.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What the core reports, drawn on the controls.
  void LogCleared() override;
  void LogLineAdded(const UnicodeString& line) override;
  void LogLastLineReplaced(const UnicodeString& line) override;
  void SetUpdateEnabled(bool enabled) override;
  void ShowHeader(const UnicodeString& header) override;
  void ShowReleaseNote(const std::vector<UnicodeString>& lines) override;
  void ShowBoardRevisionName(const UnicodeString& name) override;
  void ShowStatus(const UpdaterStatus& status) override;
  void ShowCloseRefused(const UnicodeString& text) override;

  void CreateControls();
  void CreateStatusArea();
  int MinimumReleaseNoteWidth() const;
  void ApplyFonts();
  void ApplyColours();
  void TakeUserEdit(const QStringList& lines);

  std::unique_ptr<FormAnchors> anchors_;
  std::unique_ptr<MemoLines> log_;
  std::unique_ptr<MemoLines> release_note_;
  // The refusal to close: a window-modal-free notice, made when first needed.
  QMessageBox* close_refused_ = nullptr;
  // Created last, once the controls exist; destroyed first, while they do.
  std::unique_ptr<UpdaterCore> core_;
};

// The main window, created by the program entry.
extern TForm1* Form1;

// Closes `form` as the user's close does and, if it closed, ends the
// application's loop (other windows, such as the simulator panel, may still
// be open). Whether it closed.
bool CloseAndQuit(TForm1& form);
