/*
 * Reads the simulator's arguments in one pass from left to right, gathering them in a local
 * SimOptions. The first argument it can't place ends the pass with a message in `*error`. The
 * caller's `*options` is written only after the whole list has been accepted, so a failed parse
 * leaves it as it was.
 */
#include "app/win32/sim_options.h"

namespace {

constexpr char kScenarioOption[] = "--scenario";

}  // namespace

bool ParseSimOptions(const std::vector<std::string>& arguments, SimOptions* options,
                     std::string* error) {
  SimOptions parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--trace") {
      parsed.trace = true;
    } else if (argument == "--native-backend") {
      parsed.native_backend = true;
    } else if (argument == "--demo") {
      parsed.demo = true;
    } else if (argument == "--help" || argument == "-h" || argument == "-?" ||
               argument == "/?") {
      parsed.help = true;
    } else if (argument == kScenarioOption) {
      if (i + 1 == arguments.size()) {
        *error = "Missing value after '--scenario'.";
        return false;
      }
      // Stepping `i` here keeps the loop from reading the value as an option. The value is taken
      // whatever it looks like: `--scenario --demo` sets the scenario to "--demo" and leaves
      // `demo` false.
      parsed.scenario = arguments[++i];
      if (parsed.scenario.empty()) {
        *error = "Missing value after '--scenario'.";
        return false;
      }
    } else if (argument.rfind(std::string(kScenarioOption) + "=", 0) == 0) {
      // sizeof counts the terminating NUL, which makes up for the '=': 10 characters plus 1 skips
      // 11, so "--scenario=a.txt" yields "a.txt".
      parsed.scenario = argument.substr(sizeof(kScenarioOption));
      if (parsed.scenario.empty()) {
        *error = "Missing value after '--scenario'.";
        return false;
      }
    } else if (!argument.empty() && argument[0] == '-') {
      *error = "Unknown option '" + argument + "'.";
      return false;
    } else {
      *error = "Unexpected argument '" + argument + "'.";
      return false;
    }
  }
  *options = parsed;
  return true;
}

const char* SimUsage() {
  return "Usage: kvr7-sim [options]\n"
         "The KVR7 firmware updater on a simulated USB bus.\n"
         "\n"
         "Options:\n"
         "  --scenario FILE  Run the scenario FILE on virtual time.\n"
         "  --demo           Run the built-in scenario: check, update, unplug.\n"
         "  --trace          Print the device-side trace of each step.\n"
         "  --native-backend Reach the simulated devices through the Windows\n"
         "                   backend over emulated system calls.\n"
         "  --record FILE    Also write the session (every call through the backend) to FILE.\n"
         "  --replay FILE    Play the recorded scenario or window session FILE back.\n"
         "  -h, --help       Displays help on commandline options.\n";
}
