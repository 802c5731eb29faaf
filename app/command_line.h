// The command-line front of kvr7-update. It runs before any QApplication
// exists, so everything it answers (help, version, usage errors) works
// without a display; only a command line without arguments opens the window.
#pragma once

#include <iosfwd>
#include <optional>

// Exit statuses of kvr7-update; --help lists them. Usage errors take
// EX_USAGE of <sysexits.h>, as dfu-util does, so scripts can tell a
// mistyped call from a failure at the device.
namespace exit_status {
constexpr int kSuccess = 0;
constexpr int kUsage = 64;
}  // namespace exit_status

// The firmware release kvr7-update carries, as --version reports it.
extern const char* const kCarriedFirmwareVersion;  // "2.2.512"
extern const char* const kCarriedFirmwareDate;     // "05.09.2024"

// Parses argv. Returns the exit status when the command line was answered
// here (help and version on `out`, a usage error on `err`), or nothing when
// the caller is to open the window. argv[0] is the program's path and is
// not looked at.
std::optional<int> RunCommandLine(int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err);

// The same on standard output and standard error: the call main() makes
// before it creates the QApplication.
std::optional<int> RunCommandLine(int argc, const char* const* argv);
