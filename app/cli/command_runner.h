// The commands of kvr7-update that run without a window, on the updater
// core (check, update, watch), on the USB layer alone (list) or on the
// history file (history). Each returns the process's exit status.
#pragma once

#include <string>

#include "app/cli/command_line.h"
#include "app/cli/device_selection.h"
#include "app/core/updater_outcome.h"

struct CommandRequest {
  enum class Command { kList, kCheck, kUpdate, kWatch, kHistory };
  Command command = Command::kCheck;
  bool json = false;
  bool yes = false;  // update: write without asking
  // list, check, update, watch: only the devices that match.
  DeviceSelection selection;
  // update, watch: only the result lines (and the log's with `log`).
  bool quiet = false;
  bool log = false;
  std::string report;  // watch: the batch report's file; empty: none
  // history: the records from this time on ("2025-01-15" or
  // "2025-01-15T10:00:00Z", UTC), and the device results as CSV rows.
  std::string since;
  bool csv = false;
  bool verbose = false;  // the USB layer's diagnostics on standard error
  long long limit = 0;  // history: only the last this many records; 0 all
};

int RunCommand(const CommandRequest& request, const CommandEnvironment& environment);

// The exit status a check's result stands for.
int StatusOfCheck(CheckResult result);

// The top-level loop's turn: dispatches what is queued for the UI thread
// (device-change notifications reach the core here).
void DispatchTopLevel();
