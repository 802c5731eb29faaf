// UpdaterCore: the updater window's logic without a window toolkit (module
// UpdaterForm's behaviour). It holds the window's device fields and the
// progress log's line list, runs the device check at construction and on
// device-change notifications, and the update command when its front end
// forwards the click. Every front end (the Qt window, the scenario runner,
// later a command line or a native window) drives one core and shows what
// it reports through an UpdaterView.
//
// The core is the platform::MessageTarget registered for device-change
// notifications: the platform's message queue dispatches them to the core
// itself, whichever front end pumps it. Everything runs on the UI thread. Notifications are
// handled wherever the UI thread lets platform messages through: the
// top-level loop, the device check's two ProcessMessages points and the
// update procedures' reconnection waits; the commands below may therefore
// be entered again from inside themselves, and guard against it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "app/core/status_model.h"
#include "app/core/updater_outcome.h"
#include "app/core/updater_view.h"
#include "platform/types.h"
#include "update/update_progress.h"

class KVUSB;
class KVR7FWUpdateDevice;

class UpdaterCore : public platform::MessageTarget {
 public:
  // Which interface paths the device check considers; the others are left
  // alone as if they were not connected (never identified or opened). Empty:
  // every path, as the window has it.
  using DeviceFilter = std::function<bool(const UnicodeString& path)>;

  // Construction of the window's logic: shows the header and release note,
  // switches the device registry on, registers for device notifications (a
  // failure is one message box), installs the device-change callbacks and
  // runs the first device check, all before this returns. `view` must
  // outlive the core.
  explicit UpdaterCore(UpdaterView& view, DeviceFilter filter = {});
  // Registry off, the device released (stopped and closed), callbacks
  // cleared, notifications unregistered; nothing queued for the core is
  // dispatched afterwards.
  ~UpdaterCore() override;
  UpdaterCore(const UpdaterCore&) = delete;
  UpdaterCore& operator=(const UpdaterCore&) = delete;

  // ---- the log -------------------------------------------------------------
  void AddLogLine(const UnicodeString& line);
  // The update engine's status targets; the tag is not used.
  void StatusNewLine(int32_t tag, const UnicodeString& text);
  // Appends `text` to the last line without a separator; starts the log
  // when it is empty.
  void StatusAppendToLine(int32_t tag, const UnicodeString& text);
  // The log, oldest line first, exactly as the front ends show it.
  const std::vector<UnicodeString>& LogLines() const { return log_; }
  // The user edited the log's text box (it is not read-only): what it now
  // holds becomes the line list. The view is not told; it shows it already.
  void TakeEditedLog(std::vector<UnicodeString> lines);

  // ---- the device check and the update command -------------------------------
  // Deletes the device object, if any, and resets the three device fields.
  void ReleaseDevice();
  // Discovery and identification: afterwards UpdateDevice is set (open,
  // prepared) or null with the reason in the log.
  void ConnectDevice();
  // The device check. Does nothing while an update runs: it would release
  // the device under the running procedure. A later device change runs it.
  void Button_CheckDeviceClick();
  // Reads the firmware identity, sets BoardRevision, writes the version line.
  void ReportFirmwareVersion();
  // The update command. Does nothing while an update already runs.
  void Button_UpdateFWClick();

  // ---- device-change handling ------------------------------------------------
  // WM_DEVICECHANGE goes to the USB layer; other messages are not the core's.
  void Dispatch(platform::TMessage& message) override;
  void OnDeviceArrived(const UnicodeString& path, int isWinUsb);
  void OnDeviceRemoved(const UnicodeString& path);
  void OnDeviceObjectRemoved(KVUSB* device);

  // ---- state for front ends --------------------------------------------------
  bool HasDevice() const { return UpdateDevice != nullptr; }
  KVR7FWUpdateDevice* Device() const { return UpdateDevice; }
  bool IsUpdateRunning() const { return UpdateRunning; }
  int32_t CurrentBoardRevision() const { return BoardRevision; }
  // Whether the front end may close now: not while an update procedure
  // works on the device (closing would delete it under the procedure).
  bool CanClose() const { return !UpdateRunning; }
  // The front end was asked to close (the user closed the window). True
  // when it may; while an update runs it may not, and the view is told why
  // (UpdaterView::ShowCloseRefused), without stopping the update.
  bool RequestClose();
  // What the updater is doing and why, as last given to the view.
  const UpdaterStatus& Status() const { return status_.Current(); }

  // Display name of a board revision byte: "Olimex-Board", "Rev00" ...
  // "Rev06" for 0 to 6 (the names do not run in step with the numbers),
  // "unknown (N)" from 7 on. The log never shows it.
  static UnicodeString BoardRevisionName(uint8_t revision);

  // The window's fixed texts (UTF-8), set by the release this updater
  // carries.
  static const char* const kCaption;
  static const char* const kHeader;
  static std::vector<UnicodeString> ReleaseNote();

 private:
  // Tests reach the device fields for states the check never produces.
  friend class UpdaterCoreTestPeer;

  void ClearLog();
  void AddLog(const char* utf8_line);
  void RegisterNotifications();
  void InstallDeviceChangeCallbacks();
  bool FindOneDevice(UnicodeString* path, int* driver_kind);
  void KeepSelected(std::vector<UnicodeString>* paths) const;
  // After a procedure that succeeded: whether the system knows the serial
  // numbers before and after and they differ (noted in update_).
  bool AnotherDeviceReturned();
  void IdentifyAndOpen(const UnicodeString& path, int driver_kind);
  void ProcessMessagesInCheck();
  bool WriteVersionReport();
  void ShowVerdict();
  int RunUpdateProcedure();
  // True when the device reports the carried release (or its report failed).
  bool FinishSuccessfulUpdate();
  void EndUpdateCommand();
  void OnProgress(const UpdateProgress& progress);

  // The status area: what the core met, turned into the view's one line.
  void ShowStatus(const UpdaterStatus& status);
  // Forgets the last error, so a failure of the operation that follows is
  // explained by what that operation recorded and nothing older.
  static void ForgetLastError();
  // `result` together with the last error recorded since ForgetLastError.
  static RecordedFailure FailureOf(int result);
  void ShowVerdictStatus(bool not_required, bool suitable);
  void ShowUpdateOutcome(bool reported, bool new_firmware);
  UnicodeString DeviceFirmwareText() const;
  // What the outcome observer hears (app/core/updater_outcome.h): the running
  // check's result and device, noted where the check decides them.
  void NoteCheckEnd(CheckResult result, int code = 0);
  void NoteConnectedDevice();
  void NoteVerdict();
  void TellCheckFinished();
  void NoteFirmwareAfterUpdate();
  void TellUpdateFinished(bool updated);

  UpdaterView& view_;
  const DeviceFilter filter_;
  std::vector<UnicodeString> log_;
  StatusModel status_;

  KVR7FWUpdateDevice* UpdateDevice;
  bool UpdateRunning;
  int32_t BoardRevision;

  // The running device's object was reported removed while the update
  // command ran; it is released when the command ends.
  bool release_after_update_ = false;

  // The running (or last) check's outcome, and the running update's.
  CheckOutcome check_;
  UpdateOutcome update_;
};

// Sees the user's actions on the window's logic, named as a scenario's
// steps: "start" as a core is made, "invoke_update" as the update command
// begins, "close" as the core goes (a session recording of the window keeps
// them). Each is seen before anything of the action reaches a device. Empty:
// none. UI thread only.
void SetUpdaterActionObserver(std::function<void(const char* step)> observer);
