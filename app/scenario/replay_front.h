// kvr7-sim --replay FILE [--command "ARGS"]: a recorded session played back
// through the front end that recorded it. A scenario's steps run again
// through the scenario runner (its report, without the simulated device's
// trace, which a recording does not have); a command runs again on the
// replayed devices; a window session runs the window's logic with the
// recorded start, update and close. --command runs the given command
// instead. Nothing reaches a device: the replay backend is the only one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "platform/record/session_format.h"

// Process status of a replay that differed from its recording (the message
// names the first differing call) and of a file that is not a session.
constexpr int kReplayMismatchStatus = 65;
constexpr int kSessionErrorStatus = 2;

// Reads a session file. False, with one "session error: " line on `err`.
bool LoadSessionFile(const std::string& path, platform::record::Session* session,
                     std::ostream& err);

class CommandHost;

struct ReplayRequest {
  std::string path;                     // UTF-8
  std::optional<std::string> command;   // replaces the recorded front end
  // Runs a kvr7-update command line on the host (RunCommandOnHost); a
  // program without the command line leaves it empty and replays no
  // command.
  std::function<int(const std::string& arguments, CommandHost& host)> run_command;
  // At the first difference: print it and end the process at once (the
  // program), or go on with every call failing and report it at the end
  // (tests).
  bool end_process_at_mismatch = false;
};

// Returns the front end's status, kReplayMismatchStatus when the run
// differed from the recording (the message on `err`) or kSessionErrorStatus
// for a file that is not a session.
int RunReplay(const ReplayRequest& request, std::ostream& out, std::ostream& err);
