#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

const char* const kCarriedFirmwareVersion = "2.2.512";
const char* const kCarriedFirmwareDate = "05.09.2024";

namespace {

const char* const kProgramName = "kvr7-update";
// The program's own version, from the build (the project's version).
const char* const kProgramVersion = KVR7_UPDATE_VERSION;

// Exit statuses as --help and the man page list them, one line each. A new
// status is added here and to exit_status together.
const char* const kExitStatusLines[] = {
    "  0   success",
    "  64  usage error: an unknown option, argument or command",
};

std::string Description() {
  return std::string("Brings the firmware of a Kalvoro R7 or R7M device up to release ") +
         kCarriedFirmwareVersion + " of " + kCarriedFirmwareDate +
         ".\nWithout arguments it opens the updater's window; connect exactly one device.\n";
}

// First line "name version", as help2man reads it; then the firmware the
// program carries.
std::string VersionText() {
  return std::string(kProgramName) + " " + kProgramVersion + "\nCarries firmware " +
         kCarriedFirmwareVersion + " of " + kCarriedFirmwareDate + " for Kalvoro R7/R7M.";
}

std::string Footer() {
  std::string footer = "Exit status:\n";
  for (const char* line : kExitStatusLines) footer += std::string(line) + "\n";
  footer +=
      "\nDevice access:\n"
      "  The device is found through udev and opened through libusb; both need the\n"
      "  udev rules file 70-kvr7.rules, which gives the user at the seat access.";
  return footer;
}

// The whole parser. Commands become subcommands of `app` (each with its own
// options and a callback that stores what to run); the window opens only
// when the parse selected nothing.
void BuildParser(CLI::App& app) {
  app.description(Description());
  app.footer(Footer());
  app.set_version_flag("--version", VersionText(),
                       "Print the program's version and the firmware release it carries");
  app.failure_message([](const CLI::App* parser, const CLI::Error& e) {
    return parser->get_name() + ": " + e.what() + "\nRun with --help for more information.\n";
  });
}

}  // namespace

std::optional<int> RunCommandLine(int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err) {
  CLI::App app(std::string(), kProgramName);
  BuildParser(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help or --version: printed, nothing else runs.
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return exit_status::kUsage;
  }
  // Nothing was asked of the command line: the window opens. A selected
  // command will run here and its status be returned.
  return std::nullopt;
}

std::optional<int> RunCommandLine(int argc, const char* const* argv) {
  return RunCommandLine(argc, argv, std::cout, std::cerr);
}
