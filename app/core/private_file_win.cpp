/*
 * Opens, reads and appends to one file through Win32 handles, refusing links, directories and
 * anything not on a disk. Both open methods close the handle held before and go through
 * OpenRegular(), which checks the parent directory, then the path, then the opened handle itself.
 * handle_ and path_ are set only on success, and Size(), ReadAt(), Append() and StillAt() need
 * such an open first. Inside, a failure with an empty error text means that something on the path
 * was missing.
 */
#include <windows.h>

#include <cstdlib>
#include <system_error>

#include "app/core/language.h"
#include "app/core/private_file.h"

namespace fs = std::filesystem;

namespace {

// UTF-8 of a path for a message.
std::string Text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string Reason(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

HANDLE Handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Each missing directory down to `directory` is made with the rights it
// inherits (%LOCALAPPDATA%'s are the user's own); the last one must be a
// directory and not a reparse point (a link or a junction).
bool MakeDirectories(const fs::path& directory, std::string* error) {
  fs::path made;
  for (const fs::path& part : directory) {
    made /= part;
    // "C:\Users" is walked as "C:", "\" and "Users", so `made` is first "C:" and then "C:\".
    // Neither can be created, and both are skipped.
    if (!made.has_relative_path() && made.has_root_path()) continue;  // "C:\"
    if (CreateDirectoryW(made.c_str(), nullptr)) continue;
    // Creation also fails for a directory that already exists, so the attributes decide whether
    // this is an error. The code is saved first because GetFileAttributesW() can overwrite it. The
    // reparse point check on the last directory follows in DirectoryIsPlain().
    const DWORD failure = GetLastError();
    const DWORD attributes = GetFileAttributesW(made.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      continue;
    *error = TrF("%s lässt sich nicht anlegen: %s", {Text(made), Reason(failure)});
    return false;
  }
  return true;
}

bool DirectoryIsPlain(const fs::path& directory, std::string* error) {
  // A bare file name has an empty parent, which stands for the current directory.
  if (directory.empty()) return true;
  const DWORD attributes = GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error->clear();  // missing
    return false;
  }
  if (IsLink(attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error =
        TrF("%s ist kein Verzeichnis (einem Link wird nicht gefolgt)", {Text(directory)});
    return false;
  }
  return true;
}

// Opens `path` itself, never what a reparse point leads to, and refuses
// anything but a regular file on a disk.
HANDLE OpenRegular(const fs::path& path, DWORD access, DWORD disposition, std::string* error) {
  if (!DirectoryIsPlain(path.parent_path(), error)) return INVALID_HANDLE_VALUE;
  // The path's own attributes, as a link has them (not its target's): a
  // handle does not tell a link apart everywhere (Wine's symbolic links).
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Missing attributes are no error yet: with OPEN_ALWAYS the file is about to be created, and
  // with OPEN_EXISTING CreateFileW() reports that it is missing.
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (IsLink(attributes)) {
      *error = TrF("%s ist ein Link; ihm wird nicht gefolgt", {Text(path)});
      return INVALID_HANDLE_VALUE;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      *error = TrF("%s ist keine gewöhnliche Datei", {Text(path)});
      return INVALID_HANDLE_VALUE;
    }
  }
  // FILE_READ_ATTRIBUTES is added so that the checks below work even when `access` is 0, as in
  // StillAt(). Sharing read, write and delete lets other handles append to the file, and lets it
  // be renamed, while this one is open.
  const HANDLE file = CreateFileW(
      path.c_str(), access | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND) {
      error->clear();
    } else {
      *error = TrF("%s lässt sich nicht öffnen: %s", {Text(path), Reason(failure)});
    }
    return INVALID_HANDLE_VALUE;
  }
  // The path can change between the attribute query and the open, so the checks are repeated on
  // the handle, which stays bound to the one object. Pipes and consoles fail the disk test.
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = TrF("%s ist keine gewöhnliche Datei", {Text(path)});
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  if (IsLink(information.dwFileAttributes)) {
    *error = TrF("%s ist ein Link; ihm wird nicht gefolgt", {Text(path)});
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

fs::path PrivateFile::StateDirectory() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (local == nullptr || *local == L'\0') return fs::path();
  const fs::path base(local);
  // A value without a drive, such as "\state", is not absolute on Windows and is treated like an
  // unset one.
  if (!base.is_absolute()) return fs::path();
  return base;
}

const char* PrivateFile::NoStateDirectoryReason() {
  return Tr("LOCALAPPDATA ist nicht gesetzt");
}

bool PrivateFile::OpenForAppend(const fs::path& path, std::string* error) {
  Close();
  if (!MakeDirectories(path.parent_path(), error)) return false;
  // Append-only writing: every write goes to the end, as O_APPEND does.
  const HANDLE file =
      OpenRegular(path, FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, error);
  if (file == INVALID_HANDLE_VALUE) {
    // For reading, an empty text means "does not exist". Here the file should have been created,
    // so that case needs a message, for example when the directory vanished after
    // MakeDirectories().
    if (error->empty()) *error = TrF("%s lässt sich nicht anlegen", {Text(path)});
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  path_ = path;
  return true;
}

bool PrivateFile::OpenForReading(const fs::path& path, std::string* error) {
  Close();
  error->clear();
  const HANDLE file = OpenRegular(path, GENERIC_READ, OPEN_EXISTING, error);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(file);
  path_ = path;
  return true;
}

void PrivateFile::Close() {
  // INVALID_HANDLE_VALUE is -1 as an integer, so -1 marks the closed state and a second Close()
  // does nothing.
  if (handle_ != -1) CloseHandle(Handle(handle_));
  handle_ = -1;
}

bool PrivateFile::Size(uint64_t* size, std::string* error) const {
  LARGE_INTEGER bytes{};
  if (!GetFileSizeEx(Handle(handle_), &bytes)) {
    *error = TrF("%s lässt sich nicht lesen: %s", {Text(path_), Reason(GetLastError())});
    return false;
  }
  *size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

bool PrivateFile::ReadAt(uint64_t offset, char* data, size_t size, size_t* got,
                         std::string* error) const {
  // The OVERLAPPED carries the position, so the read does not depend on the file pointer. Offset
  // 0x100000005 becomes Offset 5 and OffsetHigh 1.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  // ReadFile() takes a 32-bit count, so one call reads at most 1 GiB. A caller wanting more has to
  // go on from `offset` plus `*got`.
  const DWORD wanted = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!ReadFile(Handle(handle_), data, wanted, &read, &at)) {
    const DWORD failure = GetLastError();
    // With an OVERLAPPED, a read at or past the end fails with ERROR_HANDLE_EOF. That counts as
    // success with `*got` 0.
    if (failure != ERROR_HANDLE_EOF) {
      *error = TrF("%s lässt sich nicht lesen: %s", {Text(path_), Reason(failure)});
      return false;
    }
  }
  *got = read;
  return true;
}

bool PrivateFile::Append(const std::string& bytes, std::string* error) {
  DWORD written = 0;
  if (!WriteFile(Handle(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                 nullptr)) {
    *error = TrF("%s lässt sich nicht schreiben: %s", {Text(path_), Reason(GetLastError())});
    return false;
  }
  // A short write is reported as a full disk. The part already written stays in the file.
  if (written != bytes.size()) {
    *error = TrF("%s lässt sich nicht schreiben: %s", {Text(path_), Reason(ERROR_DISK_FULL)});
    return false;
  }
  return true;
}

bool PrivateFile::StillAt(const fs::path& path) const {
  std::string ignored;
  // Opened for its attributes only. A path that is now missing, a link or a directory gives no
  // handle and so counts as no longer the same file.
  const HANDLE named = OpenRegular(path, 0, OPEN_EXISTING, &ignored);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION open_file{};
  BY_HANDLE_FILE_INFORMATION at_path{};
  // Volume serial number and file index together identify a file. Both handles are open during the
  // comparison, so the index of one cannot have been reused for the other.
  const bool same = GetFileInformationByHandle(Handle(handle_), &open_file) &&
                    GetFileInformationByHandle(named, &at_path) &&
                    open_file.dwVolumeSerialNumber == at_path.dwVolumeSerialNumber &&
                    open_file.nFileIndexHigh == at_path.nFileIndexHigh &&
                    open_file.nFileIndexLow == at_path.nFileIndexLow;
  CloseHandle(named);
  return same;
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy.
bool PrivateFile::Rename(const fs::path& from, const fs::path& to, std::string* error) {
  // A reparse point is moved as itself.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  *error = TrF("%s lässt sich nicht in %s umbenennen: %s",
               {Text(from), Text(to), Reason(GetLastError())});
  return false;
}
