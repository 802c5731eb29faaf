// kvr7-sim's command line, without a toolkit: parsed before anything else
// starts, so a scenario run never loads a window library. Each build's
// kvr7-sim takes the options its SimOptionSet names:
//
//   kvr7-sim                           the window on the simulated bus, one
//                                      simulated device plugged in
//   kvr7-sim --scenario FILE [--trace] runs the scenario on virtual time and
//                                      prints its report
//   kvr7-sim --demo [--trace]          the built-in scenario
//   kvr7-sim --scenario FILE --command "ARGS" [--history FILE]
//                                      a kvr7-update command on the
//                                      scenario's bus (where the build has
//                                      the command line)
//   kvr7-sim --screenshot FILE         the window; saves a picture of it
//                                      after its first check and ends
//                                      (where the build has it)
//   --native-backend                   with any of the above (where the
//                                      build has it, on Windows): the
//                                      simulated devices are reached through
//                                      the Windows backend's own code over
//                                      emulated system calls, not through
//                                      the simulated backend
//   --record FILE                      with a scenario, a command or the
//                                      window: also writes the session
//                                      (every call through the backend) to
//                                      FILE (where the build has it)
//   kvr7-sim --replay FILE [--command "ARGS"] [--history FILE]
//                                      plays a recorded session back through
//                                      the front end that recorded it (or
//                                      the command given) on virtual time
//                                      (where the build has it)
//   --language de|en                   the language of the run (the window
//                                      and commands otherwise follow the
//                                      locale; scenarios and replays speak
//                                      German)
//   kvr7-sim --help
//
// Arguments are UTF-8 (the Windows entry converts the system's UTF-16
// command line). A new option goes here: its field, its parsing in
// ParseSimOptions and its line in SimUsage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/language.h"
#include "app/core/session_options.h"

struct SimOptions {
  std::string scenario;  // UTF-8 path; empty for none
  bool demo = false;
  bool trace = false;
  bool help = false;
  bool native_backend = false;
  bool has_command = false;
  std::string command;     // with has_command: the kvr7-update arguments
  std::string history;     // the command's history file; empty for the default
  std::string screenshot;  // picture file; empty for none
  SessionOptions session;  // --record, --replay
  std::optional<Language> language;  // --language; unset: the caller's choice
};

// The options beyond the scenario's that a build's kvr7-sim has.
struct SimOptionSet {
  bool command = false;     // --command, --history
  bool screenshot = false;  // --screenshot
  bool native_backend = false;  // --native-backend
  bool session = false;         // --record, --replay
};

// Process status of a command line that is not understood.
constexpr int kSimUsageStatus = 2;

// Parses `arguments` (without the program's name) for a kvr7-sim with the
// options of `set`. False, with one line saying what is wrong in `*error`,
// when they are not understood.
bool ParseSimOptions(const std::vector<std::string>& arguments, SimOptions* options,
                     std::string* error, SimOptionSet set = {});

// The usage text --help prints, and a usage error after its one line.
std::string SimUsage(SimOptionSet set = {});

// A program entry's parsing. "--language de|en" is taken first and chooses
// the language at once, so the usage and its errors speak it too. Then: on
// --help prints the usage to standard output
// and returns 0; on an error prints its line and the usage to standard error
// and returns kSimUsageStatus; nullopt when the program goes on with
// `*options`.
std::optional<int> ReadSimCommandLine(const std::vector<std::string>& arguments,
                                      SimOptionSet set, SimOptions* options);
