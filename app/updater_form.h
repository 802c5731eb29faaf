// TForm1: the updater's main window (module UpdaterForm). A header naming
// the firmware this updater carries, a fixed release note, the progress log
// and the update button. The window owns at most one update device object;
// it runs the device check at construction and on device-change
// notifications, and the update command on the button's click.
//
// Everything runs on the UI thread. Device-change notifications arrive as
// platform messages through Dispatch(); they run wherever the UI thread lets
// platform messages through: the top-level loop, the device check's two
// ProcessMessages points and the update procedures' reconnection waits.
#pragma once

#include <QStringList>
#include <QWidget>
#include <memory>

#include "app/form_anchors.h"
#include "app/memo_lines.h"
#include "platform/types.h"

class KVUSB;
class KVR7FWUpdateDevice;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QObject;

class TForm1 : public QWidget, public platform::MessageTarget {
 public:
  // Constructs the window and runs the first device check before it is
  // shown. `Owner` is the parent widget (null for the main window).
  explicit TForm1(QWidget* Owner = nullptr);
  ~TForm1() override;

  // Controls, in the form description's declaration order.
  QLabel* Label_Header;
  QPlainTextEdit* Memo1;
  QPushButton* Button_CheckDevice;
  QPushButton* Button_UpdateFW;
  QPlainTextEdit* Memo2;

  // Log operations on the lines of Memo1.
  void AddLogLine(const UnicodeString& line);
  void StatusNewLine(int tag, const UnicodeString& text);
  void StatusAppendToLine(int tag, const UnicodeString& text);

  // Deletes the device object, if any, and resets the three device fields.
  void ReleaseDevice();
  // Discovery and identification: afterwards UpdateDevice is set (open,
  // prepared) or null with the reason in the log.
  void ConnectDevice();
  // The device check. `Sender` is null when the system runs it.
  void Button_CheckDeviceClick(QObject* Sender);
  // Reads the firmware identity, sets BoardRevision, writes the version line.
  void ReportFirmwareVersion();
  // The update command.
  void Button_UpdateFWClick(QObject* Sender);

  // Platform message dispatch: WM_DEVICECHANGE goes to the USB layer.
  void Dispatch(platform::TMessage& message) override;

  // Device-change handlers, installed as bound methods in the USB layer.
  void OnDeviceArrived(const UnicodeString& path, int isWinUsb);
  void OnDeviceRemoved(const UnicodeString& path);
  void OnDeviceObjectRemoved(KVUSB* device);

  // Read-only views for the scenario runner and the tests.
  QStringList LogLines() const { return log_->Lines(); }
  QStringList ReleaseNoteLines() const { return release_note_->Lines(); }
  bool HasDevice() const { return UpdateDevice != nullptr; }
  KVR7FWUpdateDevice* Device() const { return UpdateDevice; }
  bool IsUpdateRunning() const { return UpdateRunning; }
  int CurrentBoardRevision() const { return BoardRevision; }

  // Display name of a board revision byte: "Olimex-Board", "Rev00" ...
  // "Rev06" for 0 to 6 (the names do not run in step with the numbers),
  // "unknown (N)" from 7 on. The log never shows it; the version report puts
  // it on the log box's tool tip, which the next check clears with the log.
  static UnicodeString BoardRevisionName(uint8_t revision);

  // The window's texts, fixed by the release this updater carries.
  static const char* const kCaption;
  static const char* const kHeader;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Tests reach the device fields for states the check never produces.
  friend class TForm1TestPeer;

  void CreateControls();
  void ApplyFonts();
  void ApplyColours();
  void SetReleaseNote();
  void RegisterNotifications();
  void InstallDeviceChangeCallbacks();
  bool FindOneDevice(UnicodeString* path, int* driver_kind);
  void IdentifyAndOpen(const UnicodeString& path, int driver_kind);
  void ProcessMessagesInCheck();
  void ShowVerdict();
  int RunUpdateProcedure();
  void FinishSuccessfulUpdate();
  void AddLog(const char* utf8_line);

  KVR7FWUpdateDevice* UpdateDevice;
  bool UpdateRunning;
  int32_t BoardRevision;

  // The running device's object was reported removed while the update
  // command ran; it is released when the command ends.
  bool release_after_update_ = false;

  std::unique_ptr<FormAnchors> anchors_;
  std::unique_ptr<MemoLines> log_;
  std::unique_ptr<MemoLines> release_note_;
};

// The main window, created by the program entry.
extern TForm1* Form1;
