// What a device check and an update command came to, told by the updater
// core once each has ended: the command line's exit status and summary, and
// the history of what was done, are made from these; the log's lines stay
// the only thing a user of the window reads.
//
// One observer per process (like the update engine's status callbacks), set
// by the program entry before it creates the window or the core; unset, the
// core tells nobody. Called on the UI thread, synchronously, at the end of
// the core's operation; an observer must not call back into the core's
// commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

// How a device check ended, one value per verdict or reason of its last line.
enum class CheckResult {
  kSearchFailed,    // the interface classes could not be listed
  kNoDevice,
  kSeveralDevices,  // device_count says how many
  kTypeUnknown,     // the product ID could not be read
  kForeignProduct,  // the product ID is not one of the family's
  kOpenFailed,      // the update device object could not be opened
  kNotRequired,     // the device runs the carried release or a later one
  kSuitable,        // the device stays connected; the update may run
  kUnsuitable,      // no image for this board, or its report failed
};

// The identifier scripts and the history use: "no-device", "suitable", ...
const char* CheckResultName(CheckResult result);
// True for the results that concern one identified device path.
bool CheckFoundOneDevice(CheckResult result);

// A firmware identity as the device reported it.
struct FirmwareVersion {
  bool known = false;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t build = 0;
  AnsiString date;  // the device's date text, as it sent it

  // "2.1.400"; empty when not known.
  std::string Text() const;
};

// The one device a check looked at.
struct CheckedDevice {
  UnicodeString path;   // lower-case interface path; empty when none was chosen
  int driver_kind = -1;  // 1 generic USB (WinUSB), 0 legacy driver; -1 none
  int product_id = -1;   // -1 when it could not be read
  FirmwareVersion firmware;
  int32_t board_revision = -1;  // -1 when no version report set it
  // What the system records of the device (never asked of the device):
  // its port name and serial number; empty when not known.
  std::string port;
  std::string serial;
};

struct CheckOutcome {
  CheckResult result = CheckResult::kNoDevice;
  size_t device_count = 0;  // interfaces found in both classes
  // The failing call's code for kSearchFailed, kTypeUnknown and
  // kOpenFailed; 0 otherwise.
  int code = 0;
  CheckedDevice device;
  std::vector<UnicodeString> log;  // the log as the check left it
};

struct UpdateOutcome {
  // The procedure's result (0 or a negative code; -105 when the board has
  // no procedure).
  int code = 0;
  // The procedure succeeded and the device reports the carried release (or
  // its report failed, which contradicts nothing).
  bool updated = false;
  CheckedDevice device;  // as the check before the update found it
  // After a procedure that succeeded: what the refreshed report read.
  FirmwareVersion firmware_after;
  int32_t board_revision_after = -1;
  // The procedure succeeded, but the device that came back on the port has
  // another serial number (`serial_after`): not the device that was updated.
  bool another_device = false;
  std::string serial_after;
  std::vector<UnicodeString> log;  // the log as the command left it
};

class UpdaterOutcomeObserver {
 public:
  virtual ~UpdaterOutcomeObserver() = default;
  // Every device check that ran to its end (not one refused because an
  // update runs), nested ones included.
  virtual void CheckFinished(const CheckOutcome& outcome) = 0;
  // Every update command that ran a procedure or refused the board; not a
  // click without a device, and not a command an exception ended.
  virtual void UpdateFinished(const UpdateOutcome& outcome) = 0;
  // A removal notification the core acts on (not one met while an update
  // runs, which is the restart the procedure waits for), told before the
  // check it starts. `path` as the notification gives it.
  virtual void DeviceRemoved(const UnicodeString& /*path*/) {}
};

// Replaces the observer (not owned; null: nobody is told).
void SetUpdaterOutcomeObserver(UpdaterOutcomeObserver* observer);
UpdaterOutcomeObserver* CurrentUpdaterOutcomeObserver();
