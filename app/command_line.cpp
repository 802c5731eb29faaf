/*
 * Turns the command line into a CommandRequest and then answers it here, passes it to RunCommand()
 * or returns nothing so that the caller opens the window. RunCommandLine() calls ParseAndRun(),
 * which builds a Parser, lets CLI11 write the options straight into the request and asks
 * Selected() for the command. Combinations of options that the parser does not judge are tested
 * after that, before anything runs. DiagnosticsSwitch holds the USB layer's mirror setting while
 * the command runs, and CheckedOutput() may still turn a success into a failure at the end.
 */
#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "app/carried_release.h"
#include "app/command_runner.h"
#include "app/environment.h"
#include "usb/debug_logger.h"

// The header's extern declaration gives these two external linkage; a const pointer at namespace
// scope would otherwise be visible in this file alone.
const char* const kCarriedFirmwareVersion = carried::kVersionText;
const char* const kCarriedFirmwareDate = carried::kDateText;

namespace {

// Fixed here rather than taken from argv[0], so help, --version and the error lines read the same
// however the program was started.
const char* const kProgramName = "kvr7-update";
// The environment variable that asks for the USB layer's diagnostics.
const char* const kVerboseVariable = "KVR7_VERBOSE";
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

// How the statuses read for a script written for fwupdmgr or dfu-util.
const char* const kOtherToolsLines[] = {
    "  fwupdmgr: 0 success, 1 failure, 2 nothing to do, 3 not found. Here a device",
    "  that needs no update ends with 0, not 2; 2 here means no device or several",
    "  (fwupdmgr: 3); 3 (unsuitable or foreign) and 4 (not updated) are failures",
    "  for fwupdmgr (1); 64 is a usage error, where fwupdmgr answers 1.",
    "  dfu-util: 0 success, 64 (EX_USAGE) a usage error, another <sysexits.h>",
    "  status (74, EX_IOERR, for a missing device or a failed transfer) else.",
    "  Here 64 is the same; 1, 2, 3 and 4 stand for what dfu-util ends with 74.",
};

std::string Description() {
  // The first literal is made a std::string because two character pointers cannot be joined with
  // +.
  return std::string("Brings the firmware of a Kalvoro R7 or R7M device up to release ") +
         kCarriedFirmwareVersion + " of " + kCarriedFirmwareDate +
         ".\nWithout arguments it opens the updater's window; connect exactly one device.\n"
         "With a command it works without a window, on the same device check and update.\n";
}

// First line "name version", as help2man reads it; then the firmware the
// program carries.
std::string VersionText() {
  // The text has no final line end; CLI11 adds one when it prints the version.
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
      "  update and watch end each device with one result line: running number,\n"
      "  local time, port, serial number (\"-\" when the system knows none), firmware\n"
      "  before -> after, and updated, not needed, unsuitable, foreign or failed\n"
      "  with the reason (a \"device_result\" event with --json; a record of the\n"
      "  history). --quiet prints only these lines, --log the log's lines too.\n"
      "\n"
      "Choosing a device:\n"
      "  --port P and --serial S restrict list, check, update and watch to the\n"
      "  device on port P (as list prints it, or its path) or with serial number S;\n"
      "  the others are left alone, so two update --yes --port processes can update\n"
      "  two devices at once. A device the system knows no serial of is told apart\n"
      "  by its port only.\n"
      "\n"
      "History:\n"
      "  Every check of a device and every update, from the window or the command\n"
      "  line, is appended to $XDG_STATE_HOME/kvr7-update/history.jsonl\n"
      "  (~/.local/state/kvr7-update/history.jsonl when XDG_STATE_HOME is unset),\n"
      "  one JSON object per line. When it cannot be written the update goes on\n"
      "  and one warning goes to standard error. Past 4 MiB it is moved to\n"
      "  history.jsonl.1 (replacing the one before) and a new file is begun.\n"
      "\n"
      "Diagnostics:\n"
      "  The USB layer's diagnostics go to standard error only with --verbose or\n"
      "  with KVR7_VERBOSE=1 in the environment. A failed check or update prints\n"
      "  its reason there (with --json also a failure event).\n"
      "\n"
      "Recording a session:\n"
      "  --record FILE, before or after the command (or alone, for the window),\n"
      "  also writes every request made of the device and every answer to FILE,\n"
      "  one JSON object per line, for a bug report. It changes nothing the\n"
      "  program does; when FILE cannot be written one warning says so.\n"
      "\n"
      "Exit status:\n";
  // The table's entries carry no line ends; each gets its own here, so a status that takes several
  // entries simply continues on the next line.
  for (const char* line : kExitStatusLines) footer += std::string(line) + "\n";
  footer += "\nExit status beside fwupdmgr and dfu-util:\n";
  for (const char* line : kOtherToolsLines) footer += std::string(line) + "\n";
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
  // The options are bound by reference to this request and to port and serial below, so a Parser
  // has to stay in place from its construction until the parse is over.
  CommandRequest request;
  // Owned by app and set in the constructor; these pointers serve to ask after the parse which
  // command was given.
  CLI::App* list = nullptr;
  CLI::App* check = nullptr;
  CLI::App* update = nullptr;
  CLI::App* watch = nullptr;
  CLI::App* history = nullptr;
  // The selection's options of every command that takes them.
  std::string port;
  std::string serial;
  // Each command has option objects of its own, all writing to the one port or serial string. They
  // are kept so that TakeSelection() can tell an option that was given from one that was not.
  std::vector<CLI::Option*> port_options;
  std::vector<CLI::Option*> serial_options;

  // Declares everything the program accepts; nothing is parsed yet. The main program's flags come
  // first, then the commands, then the options that several commands share.
  Parser() {
    app.description(Description());
    app.footer(Footer());
    app.set_version_flag("--version", VersionText(),
                         "Print the program's version and the firmware release it carries");
    app.add_flag("--json", request.json,
                 "Print one JSON object per line for every event, for scripts");
    app.add_flag("-v,--verbose", request.verbose,
                 "Copy the USB layer's diagnostics to standard error");
    // No command at all is valid, as that means the window; a second command in the same call is a
    // parse error.
    app.require_subcommand(0, 1);
    // Gives parse errors the form of the messages ParseAndRun() writes itself: program name,
    // colon, reason, then the hint at --help.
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
    // Has to follow the Command() calls above, since the pointers in these lists are null until
    // then. history gets neither group of options.
    for (CLI::App* command : {list, check, update, watch}) Selection(command);
    for (CLI::App* command : {update, watch}) Quiet(command);
    watch->add_option("--report", request.report,
                      "Write a CSV report to this file: a header row, then one row per "
                      "device, written out after each")
        ->type_name("FILE");
    history
        ->add_option("--since", request.since,
                     "Only the records from this UTC date or time on (2025-01-15, "
                     "2025-01-15T10:00:00Z)")
        ->type_name("DATE")
        ->check(SinceValidator());
    history->add_flag("--csv", request.csv,
                      "Print the devices' results as CSV rows, as watch --report writes "
                      "them");
    // PositiveNumber refuses 0, negative values and text, so --limit 0 ends as a usage error
    // instead of printing nothing.
    history
        ->add_option("--limit", request.limit, "Print only the last N records, oldest first")
        ->check(CLI::PositiveNumber);
  }

  // Adds --port and --serial to one command. Sharing the two strings between commands works
  // because at most one command is accepted per call.
  void Selection(CLI::App* command) {
    port_options.push_back(
        command
            ->add_option("--port", port,
                         "Only the device on this port, or at this path, as list prints it")
            ->type_name("PORT"));
    serial_options.push_back(
        command->add_option("--serial", serial, "Only the device with this serial number")
            ->type_name("SERIAL"));
  }

  // Both flags write to the same request members whichever command they follow, so the code that
  // runs the command need not know where they were given.
  void Quiet(CLI::App* command) {
    command->add_flag("-q,--quiet", request.quiet, "Print only the devices' result lines");
    command->add_flag("--log", request.log, "With --quiet: print the log's lines too");
  }

  static CLI::Validator SinceValidator() {
    return CLI::Validator(
        [](std::string& text) {
          // CLI11 takes an empty string from a validator as acceptance and any other text as the
          // error message. The option's text itself is left unchanged.
          return IsSinceDate(text) ? std::string()
                                   : "expected a date 2025-01-15 or a time "
                                     "2025-01-15T10:00:00Z";
        },
        "DATE");
  }

  // YYYY-MM-DD, optionally followed by THH:MM, :SS, .fff and Z: the
  // beginning of a record's time, which compares as text.
  static bool IsSinceDate(const std::string& text) {
    // A d stands for one digit; every other character has to appear as it is. The whole pattern
    // has 23 characters.
    static const std::string kPattern = "dddd-dd-ddTdd:dd:dd.ddd";
    std::string shape = text;
    // The Z is optional and not in the pattern, so it is cut from the copy before the length is
    // judged: 2025-01-15T10:00:00Z goes from 20 characters to 19.
    if (!shape.empty() && shape.back() == 'Z' && shape.size() > 10) shape.pop_back();
    // The upper bound also keeps the index into kPattern below within the pattern.
    if (shape.size() < 10 || shape.size() > kPattern.size()) return false;
    const size_t length = shape.size();
    // Only lengths that end on a complete part pass: 10 for the date, 16 with minutes, 19 with
    // seconds, 21 to 23 with one to three digits of a fraction. An hour alone (13) or a dot
    // without digits (20) is refused.
    if (length != 10 && length != 16 && length != 19 && length < 21) return false;
    for (size_t i = 0; i < length; ++i) {
      const bool digit = shape[i] >= '0' && shape[i] <= '9';
      // At a d the text needs a digit, elsewhere the pattern's own character; 2025/01/15 fails at
      // index 4, where a hyphen is due.
      if (kPattern[i] == 'd' ? !digit : shape[i] != kPattern[i]) return false;
    }
    return true;
  }

  // Copies port and serial into the request only when one of their options was given, so without
  // them the selection keeps its default. Selected() calls it once a command is known.
  void TakeSelection() {
    for (CLI::Option* option : port_options) {
      // The count is tested rather than the text, so that an option given with an empty value
      // still counts as given.
      if (option->count() > 0) request.selection.port = port;
    }
    for (CLI::Option* option : serial_options) {
      if (option->count() > 0) request.selection.serial = serial;
    }
  }

  // Creates a subcommand that app owns; the pointer stays valid as long as the Parser does.
  CLI::App* Command(const char* name, const char* description) {
    CLI::App* command = app.add_subcommand(name, description);
    // --json given after the command belongs to the main program.
    command->fallthrough();
    return command;
  }

  // The command the parse selected; false when none (the window).
  bool Selected() {
    // Meaningful only after app.parse(). At most one command can be parsed, so the order of these
    // tests decides nothing.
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
    // Reached only with a command; on the way to the window the request keeps its default command
    // and selection.
    TakeSelection();
    return true;
  }
};

}  // namespace

namespace {

// Whether KVR7_VERBOSE asks for the diagnostics: set, and not "0".
bool VerboseFromEnvironment() {
  // An empty value gives nothing here and so leaves the diagnostics off. The comparison is with
  // the exact text 0; a value such as no or 00 turns them on.
  const std::optional<std::string> value = EnvironmentVariable(kVerboseVariable);
  return value && *value != "0";
}

// The USB layer's copy of its diagnostics for one command, put back after.
class DiagnosticsSwitch {
 public:
  // The setting is read in the initializer list, before the body overwrites it; the other way
  // round the destructor would restore the new value.
  explicit DiagnosticsSwitch(bool on) : before_(DebugLogger::MirrorsToStandardError()) {
    DebugLogger::SetMirrorToStandardError(on);
  }
  // Runs on every way out of the scope, an exception included, so the setting does not outlive the
  // command.
  ~DiagnosticsSwitch() { DebugLogger::SetMirrorToStandardError(before_); }

 private:
  bool before_;
};

// What was written to standard output has to have arrived: a full disk, a
// closed descriptor or a reader gone is a failure, not a success.
int CheckedOutput(const CommandEnvironment& environment, int status) {
  std::ostream& out = *environment.out;
  // Flushed before the test, because a write error may show only when the buffered text leaves the
  // stream.
  out.flush();
  if (out.good()) return status;
  *environment.err << kProgramName << ": cannot write to standard output" << std::endl;
  // Only a success is changed. A status that already reports a problem says more than the lost
  // output: 0 becomes kFailed, while 64 stays 64.
  return status == exit_status::kSuccess ? exit_status::kFailed : status;
}

// Returns the exit status, or nothing when the window is to open. The tests run from the parse to
// the combinations of options, and each usage error returns before the diagnostics are switched or
// a command starts.
std::optional<int> ParseAndRun(int argc, const char* const* argv,
                               const CommandEnvironment& environment) {
  std::ostream& out = *environment.out;
  std::ostream& err = *environment.err;
  Parser parser;
  try {
    // CLI11 reports help and version by exceptions too. Success derives from ParseError, so its
    // handler has to stand first; otherwise --help would end as a usage error.
    parser.app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help or --version: printed, nothing else runs.
    return parser.app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; CLI11's own exit code is dropped, so every parse error
    // ends with the one status 64.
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
  // Tested here and not by the history command, because --json belongs to the main program. Only
  // history has --csv, so the message can name it.
  if (request.csv && request.json) {
    err << kProgramName
        << ": history: --csv and --json are two forms; give one\nRun with --help for more "
           "information.\n";
    return exit_status::kUsage;
  }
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
  // A named object, so that it lives until RunCommand() has returned; a temporary would put the
  // setting back at once. Either source is enough: --verbose works even with KVR7_VERBOSE=0.
  const DiagnosticsSwitch diagnostics(request.verbose || VerboseFromEnvironment());
  return RunCommand(request, environment);
}

}  // namespace

// Puts every answered call through the output check, help and version included.
std::optional<int> RunCommandLine(int argc, const char* const* argv,
                                  const CommandEnvironment& environment) {
  const std::optional<int> status = ParseAndRun(argc, argv, environment);
  // Without a status the window is still to open, so there is no output to judge.
  if (!status) return status;
  return CheckedOutput(environment, *status);
}
