/*
 * Appends records to a text file, one per line, and reads them back. An append refuses an empty
 * path, prepares the directory and then the file, and writes last; the first step that fails puts
 * its reason in the caller's string and ends it. No stream stays open between calls, so the path
 * is the only state kept.
 */
#include "app/history_file.h"

#include <fstream>
#include <system_error>

#include "app/environment.h"

namespace fs = std::filesystem;

namespace {

const char* const kDirectoryName = "kvr7-update";
const char* const kFileName = "history.jsonl";

std::string Reason(const std::error_code& error) { return error.message(); }

}  // namespace

fs::path HistoryFile::DefaultPath() {
  if (const auto state = EnvironmentVariable("XDG_STATE_HOME")) {
    const fs::path base(*state);
    // XDG base directories must be absolute: a relative value is ignored.
    if (base.is_absolute()) return base / kDirectoryName / kFileName;
  }
  if (const auto home = EnvironmentVariable("HOME")) {
    return fs::path(*home) / ".local" / "state" / kDirectoryName / kFileName;
  }
  // Append refuses this empty path with a message, while ReadLines takes it as an empty history.
  return fs::path();
}

bool HistoryFile::PrepareDirectory(std::string* error) const {
  const fs::path directory = path_.parent_path();
  // A bare file name such as "h.jsonl" has no parent part, so there is no directory to make.
  if (directory.empty()) return true;
  std::error_code code;
  // A directory that is already there keeps the permissions it has.
  if (fs::is_directory(directory, code)) return true;
  const fs::path above = directory.parent_path();
  if (!above.empty()) {
    fs::create_directories(above, code);
    if (code) {
      *error = "cannot create " + above.string() + ": " + Reason(code);
      return false;
    }
  }
  // Made private before anything is put into it.
  if (!fs::create_directory(directory, code) && code) {
    *error = "cannot create " + directory.string() + ": " + Reason(code);
    return false;
  }
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, code);
  return true;
}

bool HistoryFile::CreatePrivateFile(std::string* error) const {
  std::error_code code;
  if (fs::exists(path_, code)) return true;
  {
    // Append mode keeps the content if another program has made the file since the test above.
    std::ofstream created(path_, std::ios::binary | std::ios::app);
    if (!created) {
      *error = "cannot create " + path_.string();
      return false;
    }
  }
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, code);
  if (code) {
    *error = "cannot make " + path_.string() + " private: " + Reason(code);
    return false;
  }
  return true;
}

bool HistoryFile::Append(const std::string& line, std::string* error) const {
  if (path_.empty()) {
    *error = "no place for it: neither XDG_STATE_HOME nor HOME is set";
    return false;
  }
  if (!PrepareDirectory(error) || !CreatePrivateFile(error)) return false;
  std::ofstream file;
  // Unbuffered: the record leaves in one write, appended at the end.
  file.rdbuf()->pubsetbuf(nullptr, 0);
  // Opened only after the buffer is turned off, because a standard library may ignore that request
  // on an open file.
  file.open(path_, std::ios::binary | std::ios::app);
  if (!file) {
    *error = "cannot open " + path_.string() + " for writing";
    return false;
  }
  const std::string record = line + "\n";
  file.write(record.data(), static_cast<std::streamsize>(record.size()));
  // A failed close sets failbit, so the one test below covers both the write and the close.
  file.close();
  if (file.fail()) {
    *error = "cannot write " + path_.string();
    return false;
  }
  return true;
}

bool HistoryFile::ReadLines(std::vector<std::string>* lines, std::string* error) const {
  lines->clear();
  std::error_code code;
  if (path_.empty() || !fs::exists(path_, code)) return true;
  std::ifstream file(path_, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path_.string();
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    // Binary mode leaves the CR of a CR LF line end in place, so it is removed here; a line left
    // empty is skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines->push_back(line);
  }
  // Reaching the end of the file sets eofbit and failbit; badbit tells a real read error from
  // that.
  if (file.bad()) {
    *error = "cannot read " + path_.string();
    return false;
  }
  return true;
}
