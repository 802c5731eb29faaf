// PrivateFile: a file of the user's own, opened the careful way of each
// system: the path's last directory and the file itself are never followed
// when they are links (symbolic links, reparse points), anything but a
// regular file is refused without waiting on it (a FIFO, a device), and a
// file the program creates can be read by its owner only. The history file
// uses it; the per-system source is chosen by the build.
//
// POSIX: directories it creates are 0700, the file 0600; an existing file
// that others may read or write is tightened to 0600, and one that belongs
// to another user (a history in someone else's HOME, run as root) is
// refused. Windows: the file and the directories it creates take the
// owner-only rights of %LOCALAPPDATA% they are made in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

class PrivateFile {
 public:
  PrivateFile() = default;
  ~PrivateFile() { Close(); }
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  // $XDG_STATE_HOME (absolute only), else $HOME/.local/state, on POSIX;
  // %LOCALAPPDATA% on Windows: where a program keeps its state. Empty when
  // the environment names no such place.
  static std::filesystem::path StateDirectory();
  // Why StateDirectory() is empty: "neither XDG_STATE_HOME nor HOME is set".
  static const char* NoStateDirectoryReason();

  // Opens `path` for reading and appending, creating the missing
  // directories and the file. False, with the reason in `error`.
  bool OpenForAppend(const std::filesystem::path& path, std::string* error);
  // Opens `path` for reading. False with an empty `error` when it does not
  // exist; with the reason when it cannot be read or is refused.
  bool OpenForReading(const std::filesystem::path& path, std::string* error);
  void Close();

  bool Size(uint64_t* size, std::string* error) const;
  // Up to `size` bytes from `offset`; `*got` 0 at the end of the file.
  bool ReadAt(uint64_t offset, char* data, size_t size, size_t* got, std::string* error) const;
  // Appends `bytes` at the end in one write.
  bool Append(const std::string& bytes, std::string* error);
  // Whether `path` still names the file that is open (it was not renamed
  // or replaced since the open).
  bool StillAt(const std::filesystem::path& path) const;

  // Renames `from` to `to` in the same directory, replacing `to`; a link is
  // renamed as itself, never followed.
  static bool Rename(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::string* error);

 private:
  intptr_t handle_ = -1;  // a file descriptor, or a HANDLE
  std::filesystem::path path_;
};
