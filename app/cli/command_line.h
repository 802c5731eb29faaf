// The command-line front of kvr7-update. It runs before any QApplication
// exists: everything it answers (help, version, usage errors, the commands)
// works without a display; only a command line without arguments opens the
// window.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

class CommandHost;

// Exit statuses of kvr7-update; --help lists them. Usage errors take
// EX_USAGE of <sysexits.h>, as dfu-util does, so scripts can tell a
// mistyped call from a failure at the device.
namespace exit_status {
constexpr int kSuccess = 0;      // updated, no update needed, device suitable (check)
constexpr int kFailed = 1;       // update failed; device did not answer; search failed
constexpr int kNoDevice = 2;     // no device, or several devices
constexpr int kUnsuitable = 3;   // unsuitable board or foreign device
constexpr int kNotUpdated = 4;   // declined at the prompt, or interrupted before it began
constexpr int kUsage = 64;
}  // namespace exit_status

// The firmware release kvr7-update carries, as --version reports it.
extern const char* const kCarriedFirmwareVersion;  // "2.2.512"
extern const char* const kCarriedFirmwareDate;     // "05.09.2024"

// The line after a usage error (German; Tr() gives the run's language).
extern const char* const kMoreInformation;

// What the commands read and write, and what they run on.
struct CommandEnvironment {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::istream* in = nullptr;
  // Whether standard input is a terminal (`update` asks there) and standard
  // error (the progress line is drawn there).
  bool in_is_terminal = false;
  bool err_is_terminal = false;
  // Makes the devices' host; called once, by a command that needs devices.
  std::function<std::unique_ptr<CommandHost>()> make_host;
  // The history file; nothing: no history is kept or shown.
  std::optional<std::filesystem::path> history_file;
};

// Parses argv and runs the command it names. Returns the exit status when
// the command line was answered here (help and version on `out`, a usage
// error on `err`, or a command's status), or nothing when the caller is to
// open the window. argv[0] is the program's path and is not looked at.
// "--language de|en" anywhere chooses the language of this run first.
std::optional<int> RunCommandLine(int argc, const char* const* argv,
                                  const CommandEnvironment& environment);
