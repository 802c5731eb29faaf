// StatusModel: turns what the core meets (a check's outcome, the update
// engine's progress reports, a failure with the last error the USB layer
// recorded) into the one-line UpdaterStatus its front ends show. It holds
// only what the status itself needs (the transfer's highest percentage, the
// wait the update was in); it never touches a device or the log.
//
// Each event replaces the current status and returns it. Texts are German,
// UTF-8 in the sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/updater_status.h"
#include "platform/device_listing.h"
#include "platform/types.h"
#include "update/update_progress.h"

// A failure as the core saw it: the operation's result code and the last
// error the platform layer recorded since the operation began (code 0 and
// no text when it recorded none).
struct RecordedFailure {
  int result = 0;
  uint32_t error_code = 0;
  std::string error_text;  // English diagnostic text, UTF-8
};

// A failure's reason: the text the status line shows after the lead, and
// its token for scripts ("did-not-return").
struct FailureReason {
  UnicodeString text;
  const char* token = "";
};

class StatusModel {
 public:
  const UpdaterStatus& Current() const { return status_; }

  // ---- the device check ----------------------------------------------------
  const UpdaterStatus& CheckStarted();
  const UpdaterStatus& SearchFailed(const RecordedFailure& failure);
  // No device in the family's classes. When the system shows devices of the
  // family that no class lists (`unreachable`), the status says why the
  // first of them cannot be reached and what to do (a failure, so scripts
  // and the window treat it as one to act on).
  const UpdaterStatus& NoDevice(
      const std::vector<platform::DeviceListing::UnreachableDevice>& unreachable = {});
  const UpdaterStatus& SeveralDevices(size_t count);
  // The product could not be identified (the device could not be opened or
  // did not answer the descriptor request).
  const UpdaterStatus& TypeUnknown(const RecordedFailure& failure);
  const UpdaterStatus& ForeignProduct();
  const UpdaterStatus& OpenFailed(const RecordedFailure& failure);
  // The verdict. `version` is the device's firmware ("2.1.400"); `board` the
  // board revision's name, empty when the report did not name one.
  const UpdaterStatus& NotRequired(const UnicodeString& version);
  const UpdaterStatus& Unsuitable(const UnicodeString& board);
  // `target` is the release this updater carries ("2.2.512").
  const UpdaterStatus& Ready(const UnicodeString& version, const UnicodeString& target);

  // ---- the update command --------------------------------------------------
  const UpdaterStatus& UpdateStarted();
  const UpdaterStatus& Progress(const UpdateProgress& progress);
  // `version` is what the refreshed report read; empty when it failed.
  const UpdaterStatus& UpdateSucceeded(const UnicodeString& version);
  const UpdaterStatus& UpdateFailed(const RecordedFailure& failure);
  // The procedure succeeded but the device reports `version`, not the
  // carried release.
  const UpdaterStatus& NotTheNewFirmware(const UnicodeString& version);
  // The procedure succeeded, but the device on the port has serial number
  // `serial_after`, not the updated device's `serial_before`.
  const UpdaterStatus& AnotherDeviceReturned(const UnicodeString& serial_before,
                                             const UnicodeString& serial_after);

 private:
  const UpdaterStatus& Set(StatusKind kind, const UnicodeString& text,
                           const UnicodeString& detail = {});
  const UpdaterStatus& Working(const char* utf8_text);
  const UpdaterStatus& Failed(const char* lead, const FailureReason& reason,
                              const RecordedFailure& failure);
  FailureReason UpdateFailureReason(const RecordedFailure& failure) const;

  UpdaterStatus status_;
  // The highest percentage shown during the running update's body transfer.
  int highest_percent_ = 0;
  // The last step the running update reported (kPreparing until one came).
  UpdateStep last_step_ = UpdateStep::kPreparing;
};

// What the user can do about a device that refuses access on this platform
// (one sentence or two, German). Defined per platform by the build.
const char* PermissionHint();
// Why a device of the family the system shows cannot be reached on this
// platform, and what to do (German). Defined per platform by the build.
UnicodeString UnreachableHint(const platform::DeviceListing::UnreachableDevice& device);
