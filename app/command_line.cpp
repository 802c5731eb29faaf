#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "app/carried_release.h"
#include "app/command_runner.h"

const char* const kCarriedFirmwareVersion = carried::kVersionText;
const char* const kCarriedFirmwareDate = carried::kDateText;

namespace {

const char* const kProgramName = "kvr7-update";
// The program's own version, from the build (the project's version).
const char* const kProgramVersion = KVR7_UPDATE_VERSION;

// Exit statuses as --help and the man page list them, one line each. A new
// status is added here and to exit_status together.
const char* const kExitStatusLines[] = {
    "  0   success: updated, or no update needed (check: also a device the",
    "      update suits; list: devices found)",
    "  1   failed: the update failed, the device did not answer, or the",
    "      search for devices failed",
    "  2   no device, or several devices (connect exactly one)",
    "  3   unsuitable board, or not a Kalvoro R7/R7M",
    "  4   not updated: declined at the question, or interrupted before it began",
    "  64  usage error: an unknown option, argument or command; update without",
    "      --yes when standard input is not a terminal",
};

std::string Description() {
  return std::string("Brings the firmware of a Kalvoro R7 or R7M device up to release ") +
         kCarriedFirmwareVersion + " of " + kCarriedFirmwareDate +
         ".\nWithout arguments it opens the updater's window; connect exactly one device.\n"
         "With a command it works without a window, on the same device check and update.\n";
}

// First line "name version", as help2man reads it; then the firmware the
// program carries.
std::string VersionText() {
  return std::string(kProgramName) + " " + kProgramVersion + "\nCarries firmware " +
         kCarriedFirmwareVersion + " of " + kCarriedFirmwareDate + " for Kalvoro R7/R7M.";
}

std::string Footer() {
  std::string footer =
      "Output:\n"
      "  check, update and watch print the window's log lines, each once it is\n"
      "  complete. On a terminal the update's progress is drawn on standard error.\n"
      "  With --json every event is one JSON object per line on standard output\n"
      "  (\"time\" and \"event\" first): device, log, step, progress, check, update,\n"
      "  summary and, last, result with the exit status.\n"
      "\n"
      "History:\n"
      "  Every check of a device and every update, from the window or the command\n"
      "  line, is appended to $XDG_STATE_HOME/kvr7-update/history.jsonl\n"
      "  (~/.local/state/kvr7-update/history.jsonl when XDG_STATE_HOME is unset),\n"
      "  one JSON object per line. When it cannot be written the update goes on\n"
      "  and one warning goes to standard error.\n"
      "\n"
      "Recording a session:\n"
      "  --record FILE, before or after the command (or alone, for the window),\n"
      "  also writes every request made of the device and every answer to FILE,\n"
      "  one JSON object per line, for a bug report. It changes nothing the\n"
      "  program does; when FILE cannot be written one warning says so.\n"
      "\n"
      "Exit status:\n";
  for (const char* line : kExitStatusLines) footer += std::string(line) + "\n";
  footer +=
      "\nDevice access:\n"
      "  The device is found through udev and opened through libusb; both need the\n"
      "  udev rules file 70-kvr7.rules, which gives the user at the seat access.";
  return footer;
}

// The whole parser. Each command is a subcommand of `app` with its own
// options; --json is the main program's and may stand before or after the
// command. The window opens only when the parse selected no command.
struct Parser {
  CLI::App app{std::string(), kProgramName};
  CommandRequest request;
  CLI::App* list = nullptr;
  CLI::App* check = nullptr;
  CLI::App* update = nullptr;
  CLI::App* watch = nullptr;
  CLI::App* history = nullptr;

  Parser() {
    app.description(Description());
    app.footer(Footer());
    app.set_version_flag("--version", VersionText(),
                         "Print the program's version and the firmware release it carries");
    app.add_flag("--json", request.json,
                 "Print one JSON object per line for every event, for scripts");
    app.require_subcommand(0, 1);
    app.failure_message([](const CLI::App* parser, const CLI::Error& e) {
      return parser->get_name() + ": " + e.what() + "\nRun with --help for more information.\n";
    });
    list = Command("list",
                   "List every device of the family plugged in: path, driver, product, "
                   "firmware, board, verdict");
    check = Command("check", "Check the one connected device as the window does");
    update = Command("update",
                     "Check the one connected device and update it; asks first unless --yes");
    update->add_flag("-y,--yes", request.yes,
                     "Write the firmware without asking (needed when standard input is "
                     "not a terminal)");
    watch = Command("watch",
                    "Batch mode: check and update each device as it is connected; Ctrl+C "
                    "ends");
    history = Command("history", "Print the history of checks and updates");
  }

  CLI::App* Command(const char* name, const char* description) {
    CLI::App* command = app.add_subcommand(name, description);
    // --json given after the command belongs to the main program.
    command->fallthrough();
    return command;
  }

  // The command the parse selected; false when none (the window).
  bool Selected() {
    if (list->parsed()) {
      request.command = CommandRequest::Command::kList;
    } else if (check->parsed()) {
      request.command = CommandRequest::Command::kCheck;
    } else if (update->parsed()) {
      request.command = CommandRequest::Command::kUpdate;
    } else if (watch->parsed()) {
      request.command = CommandRequest::Command::kWatch;
    } else if (history->parsed()) {
      request.command = CommandRequest::Command::kHistory;
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::optional<int> RunCommandLine(int argc, const char* const* argv,
                                  const CommandEnvironment& environment) {
  std::ostream& out = *environment.out;
  std::ostream& err = *environment.err;
  Parser parser;
  try {
    parser.app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help or --version: printed, nothing else runs.
    return parser.app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    parser.app.exit(e, out, err);
    return exit_status::kUsage;
  }
  if (!parser.Selected()) {
    // --json alone asks for output of a command that was not given.
    if (parser.request.json) {
      err << kProgramName << ": --json needs a command\nRun with --help for more information.\n";
      return exit_status::kUsage;
    }
    return std::nullopt;
  }
  const CommandRequest& request = parser.request;
  // Writing firmware is never done without a yes: a script says so with
  // --yes rather than finding the program waiting for an answer, or
  // writing unasked.
  if (request.command == CommandRequest::Command::kUpdate && !request.yes &&
      !environment.in_is_terminal) {
    err << kProgramName
        << ": update: standard input is not a terminal; give --yes to update without "
           "asking\nRun with --help for more information.\n";
    return exit_status::kUsage;
  }
  return RunCommand(request, environment);
}
