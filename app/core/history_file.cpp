/*
 * Keeps the history as lines in a file, with one older file beside it. Append() opens the file for
 * each record, moves a full one aside and writes the record in a single call; ForEachLine()
 * streams the older file and then the current one through ReadFileLines(). No file stays open
 * between calls.
 */
#include "app/core/history_file.h"

#include <cstring>
#include <vector>

#include "app/core/language.h"
#include "app/core/private_file.h"

namespace fs = std::filesystem;

namespace {

const char* const kDirectoryName = "kvr7-update";
const char* const kFileName = "history.jsonl";

// Bytes read at a time.
constexpr size_t kChunkBytes = 64 * 1024;

// Reads one file's lines in chunks; false when it could not be read.
bool ReadFileLines(const fs::path& path, size_t max_line,
                   const std::function<void(const std::string*)>& each, std::string* error) {
  PrivateFile file;
  // An open that fails without a reason means there is no file, which reads as an empty history;
  // with a reason it is an error. The caller's error text therefore has to start out empty.
  if (!file.OpenForReading(path, error)) return error->empty();
  std::vector<char> chunk(kChunkBytes);
  std::string line;
  bool too_long = false;
  const auto end_line = [&] {
    if (too_long) {
      each(nullptr);
    } else {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) each(&line);
    }
    line.clear();
    too_long = false;
  };
  uint64_t offset = 0;
  while (true) {
    size_t got = 0;
    if (!file.ReadAt(offset, chunk.data(), chunk.size(), &got, error)) return false;
    if (got == 0) break;
    offset += got;
    const char* at = chunk.data();
    const char* const end = at + got;
    while (at < end) {
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
      const char* piece_end = newline != nullptr ? newline : end;
      const size_t piece = static_cast<size_t>(piece_end - at);
      // Tested before the piece is added, so the buffer never exceeds max_line; a line of exactly
      // that length still passes. A line may span many chunks.
      if (!too_long && line.size() + piece > max_line) {
        too_long = true;
        // Swapping with an empty string gives the memory back, which clear() need not do. The rest
        // of the line is skipped up to its end.
        std::string().swap(line);
      }
      if (!too_long) line.append(at, piece);
      at = piece_end;
      if (newline != nullptr) {
        end_line();
        ++at;
      }
    }
  }
  // The last line, even without its end: a torn record is read as it is.
  if (!line.empty() || too_long) end_line();
  return true;
}

}  // namespace

fs::path HistoryFile::DefaultPath() {
  const fs::path state = PrivateFile::StateDirectory();
  if (state.empty()) return fs::path();
  return state / kDirectoryName / kFileName;
}

std::string HistoryFile::NoPlaceReason() { return PrivateFile::NoStateDirectoryReason(); }

fs::path HistoryFile::rotated_path() const {
  fs::path rotated = path_;
  // Appended to the name as it is: history.jsonl becomes history.jsonl.1, where the / operator
  // would name an entry below it.
  rotated += ".1";
  return rotated;
}

bool HistoryFile::Append(const std::string& line, std::string* error) const {
  if (path_.empty()) {
    *error = TrF("kein Ort für sie: %s", {NoPlaceReason()});
    return false;
  }
  PrivateFile file;
  uint64_t size = 0;
  if (!file.OpenForAppend(path_, error) || !file.Size(&size, error)) return false;
  // Rotated by whoever finds it full; another program that found the same
  // file full and rotated it already has left a new file at the path.
  if (size >= rotate_bytes_ && file.StillAt(path_)) {
    // The open handle belongs to the file being moved, so it is closed and the path opened again.
    // The size is read anew because the test for an unfinished last line concerns the new file.
    file.Close();
    if (!PrivateFile::Rename(path_, rotated_path(), error)) return false;
    if (!file.OpenForAppend(path_, error) || !file.Size(&size, error)) return false;
  }
  std::string record;
  // An empty file has no last byte, and size - 1 would wrap around. With 10 bytes the byte at
  // offset 9 is read.
  if (size > 0) {
    char last = '\n';
    size_t got = 0;
    if (!file.ReadAt(size - 1, &last, 1, &got, error)) return false;
    // The missing line end goes into the same buffer as the record, which keeps it to one write.
    if (got == 1 && last != '\n') record.push_back('\n');
  }
  record += line;
  record += '\n';
  return file.Append(record, error);
}

bool HistoryFile::ForEachLine(const std::function<void(const std::string*)>& each,
                              std::string* error) const {
  if (path_.empty()) return true;
  // When the rotated file cannot be read, the current one is not tried and the reason stays in
  // error.
  return ReadFileLines(rotated_path(), kMaxLineBytes, each, error) &&
         ReadFileLines(path_, kMaxLineBytes, each, error);
}
