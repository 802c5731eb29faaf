// Where a Windows window program's diagnostics go: what the Linux build
// prints to standard error (the history's errors, the device objects'
// debug mirror) has no reader in a program without a console. While a
// DiagnosticsCapture exists, everything written to the process's standard
// error goes line by line to a diagnostics file beside the history
// (%LOCALAPPDATA%\kvr7-update\diagnostics.log) and to the debugger
// (OutputDebugStringW, which DebugView and a debugger show). The command
// line keeps its standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// The diagnostics file: lines appended, bounded by rotation. A file that
// would grow past `max_bytes` is renamed to NAME.1 (replacing the one
// before) and a new one is begun, so at most twice `max_bytes` are kept.
// A path that is a link, a reparse point or not a regular file is not
// written (as the history is not): diagnostics are then lost, never sent
// somewhere the user did not choose.
class DiagnosticsFile {
 public:
  static constexpr std::uintmax_t kDefaultMaxBytes = 256 * 1024;

  explicit DiagnosticsFile(std::filesystem::path path,
                           std::uintmax_t max_bytes = kDefaultMaxBytes);

  // %LOCALAPPDATA%\kvr7-update\diagnostics.log; empty when the variable is
  // not set.
  static std::filesystem::path DefaultPath();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path RotatedPath() const;

  // Appends `line` (UTF-8, without its line end) and "\r\n". False when
  // the file could not be written.
  bool AppendLine(const std::string& line);

 private:
  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
};

// Sends standard error (the C runtime's descriptor 2, so std::cerr and
// stdio alike) to `file` and to OutputDebugStringW until destroyed; then
// the last partial line is written too and standard error is what it was.
// One at a time, on the thread that starts the program.
class DiagnosticsCapture {
 public:
  explicit DiagnosticsCapture(DiagnosticsFile file);
  ~DiagnosticsCapture();
  DiagnosticsCapture(const DiagnosticsCapture&) = delete;
  DiagnosticsCapture& operator=(const DiagnosticsCapture&) = delete;

  // False when standard error could not be redirected (it is then left
  // alone).
  bool active() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
