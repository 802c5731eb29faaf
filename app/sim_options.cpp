/*
 * Turns the simulator's command line into a SimOptions or one error line. ParseSimOptions has the
 * session options taken out of a copy of the arguments, walks the rest once and then checks which
 * options may stand together. An option the SimOptionSet does not offer is refused as unknown and
 * left out of the usage text. ReadSimCommandLine does the printing and tells its caller whether to
 * go on or to exit.
 */
#include "app/sim_options.h"

#include <cstdio>
#include <optional>

namespace {

// The value of option `name` at `arguments[*i]` ("--name VALUE" or
// "--name=VALUE"), advancing `*i` past it; nullopt when the argument is not
// the option. An empty or missing value is an error.
std::optional<std::string> ValueOption(const std::vector<std::string>& arguments, size_t* i,
                                       const std::string& name, bool* missing) {
  const std::string& argument = arguments[*i];
  std::string value;
  if (argument == name) {
    if (*i + 1 == arguments.size()) {
      *missing = true;
      // The result holds an empty string instead of being nullopt: the option was recognised, so
      // the caller reports a missing value and not an unknown option.
      return std::string();
    }
    // Moves onto the value, and the caller's loop increment then moves past it. The next argument
    // is taken whatever it looks like: "--scenario --trace" makes "--trace" the file name.
    value = arguments[++*i];
  } else if (argument.rfind(name + "=", 0) == 0) {
    // Cuts after the first "=" only, so "--scenario=a=b" gives "a=b".
    value = argument.substr(name.size() + 1);
  } else {
    return std::nullopt;
  }
  *missing = value.empty();
  return value;
}

}  // namespace

bool ParseSimOptions(const std::vector<std::string>& given, SimOptions* options,
                     std::string* error, SimOptionSet set) {
  // Filled here and copied out only at the end, so a refused command line leaves the caller's
  // options as they were.
  SimOptions parsed;
  // The session options are taken out first, wherever they stand.
  std::vector<std::string> arguments = given;
  if (set.session &&
      !TakeSessionOptions(&arguments, /*replay_allowed=*/true, &parsed.session, error)) {
    return false;
  }
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    bool missing = false;
    std::string* target = nullptr;
    std::string name;
    std::optional<std::string> value;
    // The condition tests whether an optional came back, not whether its text is empty; an option
    // without a value still enters its branch and is reported below.
    if ((value = ValueOption(arguments, &i, "--scenario", &missing))) {
      target = &parsed.scenario;
      name = "--scenario";
    } else if (set.command && (value = ValueOption(arguments, &i, "--command", &missing))) {
      target = &parsed.command;
      name = "--command";
      parsed.has_command = true;
    } else if (set.command && (value = ValueOption(arguments, &i, "--history", &missing))) {
      target = &parsed.history;
      name = "--history";
    } else if (set.screenshot && (value = ValueOption(arguments, &i, "--screenshot", &missing))) {
      target = &parsed.screenshot;
      name = "--screenshot";
    }
    // A repeated option overwrites the value given before it, so the last one counts.
    if (target != nullptr) {
      if (missing) {
        *error = "Missing value after '" + name + "'.";
        return false;
      }
      *target = *value;
    } else if (argument == "--trace") {
      parsed.trace = true;
    } else if (set.native_backend && argument == "--native-backend") {
      parsed.native_backend = true;
    } else if (argument == "--demo") {
      parsed.demo = true;
    } else if (argument == "--help" || argument == "-h" || argument == "-?" ||
               argument == "/?") {
      parsed.help = true;
    } else if (!argument.empty() && argument[0] == '-') {
      *error = "Unknown option '" + argument + "'.";
      return false;
    } else {
      *error = "Unexpected argument '" + argument + "'.";
      return false;
    }
  }
  // These checks wait until the whole line is read, so the order of the options does not matter.
  // They also come before help is looked at.
  const bool replaying = !parsed.session.replay.empty();
  if (replaying && (!parsed.scenario.empty() || parsed.demo || parsed.trace ||
                    !parsed.screenshot.empty())) {
    *error = set.command ? "--replay runs alone, or with --command and --history"
                         : "--replay runs alone";
    return false;
  }
  // Only a scenario file or a replay gives the command something to run on; --demo does not count.
  if (parsed.has_command && parsed.scenario.empty() && !replaying) {
    *error = set.session ? "--command needs --scenario FILE or --replay FILE"
                         : "--command needs --scenario FILE";
    return false;
  }
  *options = parsed;
  return true;
}

std::string SimUsage(SimOptionSet set) {
  std::string usage =
      "Usage: kvr7-sim [options]\n"
      "The KVR7 firmware updater on a simulated USB bus.\n"
      "\n"
      "Options:\n"
      "  --scenario FILE  Run the scenario FILE on virtual time.\n"
      "  --demo           Run the built-in scenario: check, update, unplug.\n"
      "  --trace          Print the device-side trace of each step.\n";
  if (set.native_backend)
    usage +=
        "  --native-backend Reach the simulated devices through the Windows\n"
        "                   backend over emulated system calls.\n";
  if (set.screenshot)
    usage +=
        "  --screenshot FILE\n"
        "                   Save a picture of the window after its first check to FILE and\n"
        "                   end.\n";
  if (set.command)
    usage +=
        "  --command ARGS   Run the kvr7-update command ARGS (e.g. \"watch --json\") on the\n"
        "                   scenario.\n"
        "  --history FILE   With --command: the history file the command keeps and shows.\n";
  if (set.session)
    usage +=
        "  --record FILE    Also write the session (every call through the backend) to FILE.\n"
        "  --replay FILE    Play the recorded session FILE back";
  // Finishes the --replay line, which was left open above because its ending depends on whether
  // --command is offered.
  if (set.session) usage += set.command ? " (with --command: that\n"
                                          "                   command).\n"
                                        : ".\n";
  usage += "  -h, --help       Displays help on commandline options.\n";
  return usage;
}

// Returns the exit status when the program should end now: kSimUsageStatus after an error, 0 after
// help. Nullopt means `options` is filled and the program goes on.
std::optional<int> ReadSimCommandLine(const std::vector<std::string>& arguments,
                                      SimOptionSet set, SimOptions* options) {
  std::string error;
  if (!ParseSimOptions(arguments, options, &error, set)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), SimUsage(set).c_str());
    return kSimUsageStatus;
  }
  if (options->help) {
    std::fputs(SimUsage(set).c_str(), stdout);
    return 0;
  }
  return std::nullopt;
}
