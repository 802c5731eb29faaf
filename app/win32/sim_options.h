// kvr7-sim.exe's command line (the same options as kvr7-sim on Linux, less
// the screenshot):
//
//   kvr7-sim                           the window on the simulated bus, one
//                                      simulated device plugged in
//   kvr7-sim --scenario FILE [--trace] runs the scenario on virtual time and
//                                      prints its report
//   kvr7-sim --demo [--trace]          the built-in scenario
//   --native-backend                   with any of the above: the simulated
//                                      devices are reached through the
//                                      Windows backend's own code over
//                                      emulated system calls, not through
//                                      the simulated backend
//   kvr7-sim --help
//   kvr7-sim --scenario FILE --record SESSION   also records the session
//   kvr7-sim --replay SESSION           plays a recorded scenario or window
//                                      session back (app/session_options.h)
//
// Arguments are UTF-8 (the program entry converts the system's UTF-16
// command line).
#pragma once

#include <string>
#include <vector>

struct SimOptions {
  std::string scenario;  // UTF-8 path; empty for none
  bool demo = false;
  bool trace = false;
  bool native_backend = false;
  bool help = false;
};

// Process status of a command line that is not understood.
constexpr int kSimUsageStatus = 2;

// Parses `arguments` (without the program's name). False, with one line
// saying what is wrong in `*error`, when they are not understood.
bool ParseSimOptions(const std::vector<std::string>& arguments, SimOptions* options,
                     std::string* error);

// The usage text --help prints, and a usage error after its one line.
const char* SimUsage();
