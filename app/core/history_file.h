// HistoryFile: the file that keeps what the updater did, one JSON record per
// line, appended to and never rewritten. Opened through PrivateFile: never
// through a link, only when it is a regular file (of the user's own, on
// POSIX), created readable by the user alone.
//
// Bounded: once the file has reached its rotation size, the next record
// first moves it to history.jsonl.1 (replacing the one before) and starts a
// new file, so the history keeps at most about twice that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

class HistoryFile {
 public:
  // The size (bytes) after which the file is rotated: about 2000 records
  // of an update with its log.
  static constexpr uint64_t kRotateBytes = 4u << 20;
  // A line longer than this (bytes) is not a record: it is skipped unread.
  static constexpr size_t kMaxLineBytes = 1u << 20;

  // POSIX: $XDG_STATE_HOME/kvr7-update/history.jsonl (an absolute
  // XDG_STATE_HOME only), else $HOME/.local/state/kvr7-update/history.jsonl.
  // Windows: %LOCALAPPDATA%\kvr7-update\history.jsonl. Empty when the
  // environment gives no place.
  static std::filesystem::path DefaultPath();
  // Why DefaultPath() is empty: "neither XDG_STATE_HOME nor HOME is set".
  static std::string NoPlaceReason();

  explicit HistoryFile(std::filesystem::path path, uint64_t rotate_bytes = kRotateBytes)
      : path_(std::move(path)), rotate_bytes_(rotate_bytes) {}

  const std::filesystem::path& path() const { return path_; }
  // history.jsonl.1: the records before the last rotation.
  std::filesystem::path rotated_path() const;

  // Appends `line` and a line end, in one write so that two programs
  // appending at once do not interleave their records. A last line left
  // without its end (a crash or a full disk in the middle of a write) is
  // ended first, so the new record stands on a line of its own. False, with
  // the reason in `error`, when it could not be written.
  bool Append(const std::string& line, std::string* error) const;

  // Calls `each` for every non-empty line, oldest first: those of the
  // rotated file, then those of the current one, without line ends. Read in
  // pieces, so memory stays bounded whatever the files' size; a line longer
  // than kMaxLineBytes is passed as nullptr. Missing files are an empty
  // history; false, with the reason in `error`, when a file exists but
  // cannot be read or is refused.
  bool ForEachLine(const std::function<void(const std::string*)>& each,
                   std::string* error) const;

 private:
  std::filesystem::path path_;
  uint64_t rotate_bytes_;
};
