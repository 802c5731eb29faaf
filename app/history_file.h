// HistoryFile: the file that keeps what the updater did, one JSON record per
// line, appended to and never rewritten. Only std::filesystem and streams:
// it builds wherever the core builds.
//
// Private to the user: a directory the file's parent creates is 0700, a file
// it creates is 0600 before the first byte goes in (where the file system
// knows permissions). Directories above it are made as the user's own
// umask says.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class HistoryFile {
 public:
  // $XDG_STATE_HOME/kvr7-update/history.jsonl (an absolute XDG_STATE_HOME
  // only), else $HOME/.local/state/kvr7-update/history.jsonl; empty when
  // neither variable gives a place.
  static std::filesystem::path DefaultPath();

  explicit HistoryFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Appends `line` and a line end, in one write so that two programs
  // appending at once do not interleave their records. False, with the
  // reason in `error`, when it could not be written.
  bool Append(const std::string& line, std::string* error) const;

  // Every line, oldest first. A missing file is an empty history; false,
  // with the reason in `error`, when the file exists but cannot be read.
  bool ReadLines(std::vector<std::string>* lines, std::string* error) const;

 private:
  bool PrepareDirectory(std::string* error) const;
  bool CreatePrivateFile(std::string* error) const;

  std::filesystem::path path_;
};
