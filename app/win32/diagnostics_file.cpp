/*
 * Points descriptor 2 at a pipe, whose reader thread cuts the incoming bytes into lines and passes
 * each to the debugger and to a size-bounded log file. The file is opened and closed for each
 * line, so no handle is held in between. The capture's state lives on the heap and is shared with
 * the thread. Teardown therefore has a fixed order: restore standard error, which ends the pipe,
 * join the reader, then close the read end.
 */
#include "app/win32/diagnostics_file.h"

#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace fs = std::filesystem;

namespace {

// The first conversion call only asks for the length, the second fills the string. Empty text
// returns early because MultiByteToWideChar treats a zero length as an error.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        length);
  return out;
}

bool IsLinkOrOdd(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A missing file must pass, or the log could never be created.
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;  // not there yet
  return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY |
                        FILE_ATTRIBUTE_DEVICE)) != 0;
}

// Writes one line to the debugger and to the file.
void Emit(DiagnosticsFile& file, const std::string& line) {
  const std::wstring wide = Wide(line) + L"\n";
  ::OutputDebugStringW(wide.c_str());
  // The result is dropped on purpose of order: the debugger already has the line. Reporting a
  // failure on standard error from here would come back through the pipe as another line.
  file.AppendLine(line);
}

}  // namespace

DiagnosticsFile::DiagnosticsFile(fs::path path, std::uintmax_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

fs::path DiagnosticsFile::DefaultPath() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH + 1);
  // On success the length excludes the terminator, so it is at most MAX_PATH; a larger value is
  // the buffer size that would have been needed. The empty path makes AppendLine return false.
  if (length == 0 || length > MAX_PATH) return {};
  return fs::path(buffer) / L"kvr7-update" / L"diagnostics.log";
}

fs::path DiagnosticsFile::RotatedPath() const {
  fs::path rotated = path_;
  // += extends the file name without a separator, giving diagnostics.log.1 for the default path.
  rotated += L".1";
  return rotated;
}

bool DiagnosticsFile::AppendLine(const std::string& line) {
  if (path_.empty()) return false;
  std::error_code code;
  fs::create_directories(path_.parent_path(), code);
  if (IsLinkOrOdd(path_)) return false;
  const std::string text = line + "\r\n";
  const std::uintmax_t size = fs::file_size(path_, code);
  // A missing file sets code and skips rotation. With the default limit of 262144, a file of
  // 262100 bytes still takes 44 more, but 45 rotate it first. An empty file is not rotated,
  // however long the line.
  if (!code && size > 0 && size + text.size() > max_bytes_) {
    if (IsLinkOrOdd(RotatedPath())) return false;
    ::MoveFileExW(path_.c_str(), RotatedPath().c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // FILE_FLAG_OPEN_REPARSE_POINT: a link put in place since the look above
  // is opened itself, and then refused as not a disk file below.
  const HANDLE handle = ::CreateFileW(
      path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  bool written = false;
  if (::GetFileType(handle) == FILE_TYPE_DISK &&
      ::GetFileInformationByHandle(handle, &information) &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // The handle has append access without general write access, so the data goes to the end of
    // the file and no seek is needed.
    DWORD done = 0;
    written = ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &done,
                          nullptr) != 0 &&
              done == text.size();
  }
  ::CloseHandle(handle);
  return written;
}

struct DiagnosticsCapture::State {
  explicit State(DiagnosticsFile f) : file(std::move(f)) {}
  DiagnosticsFile file;
  // -1 means there is no earlier descriptor to put back.
  int saved_fd = -1;
  HANDLE saved_handle = nullptr;
  HANDLE read_end = nullptr;
  std::thread reader;
};

DiagnosticsCapture::DiagnosticsCapture(DiagnosticsFile file)
    : state_(std::make_unique<State>(std::move(file))) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // Each early return leaves the reader unstarted, so active() is false and the destructor does
  // nothing.
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return;
  // On success the descriptor owns write_end, so from here _close releases the handle too.
  const int write_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_BINARY);
  if (write_fd < 0) {
    ::CloseHandle(read_end);
    ::CloseHandle(write_end);
    return;
  }
  // Flushed before the switch, so text buffered earlier still reaches the old destination.
  std::cerr.flush();
  std::fflush(stderr);
  // A window program started without standard error has no descriptor 2
  // to keep: -1 then, and closing it again is all the restore does.
  state_->saved_fd = ::_dup(2);
  state_->saved_handle = ::GetStdHandle(STD_ERROR_HANDLE);
  // The Microsoft runtime's _dup2 returns 0 on success, not the new descriptor as POSIX does.
  if (::_dup2(write_fd, 2) != 0) {
    ::_close(write_fd);
    ::CloseHandle(read_end);
    if (state_->saved_fd >= 0) ::_close(state_->saved_fd);
    state_->saved_fd = -1;
    return;
  }
  ::_close(write_fd);  // descriptor 2 holds the pipe now
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  // Unbuffered, so stdio output reaches the reader at once instead of waiting in a buffer.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  state_->read_end = read_end;
  State* state = state_.get();
  state_->reader = std::thread([state] {
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    // ReadFile fails once the last write end is closed and the pipe is drained, which ends the
    // loop.
    while (::ReadFile(state->read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      pending.append(buffer, got);
      std::size_t end;
      // A read can end in mid-line: "a\r\nb" emits "a" and keeps "b" in pending for the next read.
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Emit(state->file, line);
        pending.erase(0, end + 1);
      }
    }
    if (!pending.empty()) Emit(state->file, pending);
  });
}

DiagnosticsCapture::~DiagnosticsCapture() {
  if (!active()) return;
  std::cerr.flush();
  std::fflush(stderr);
  // Closing descriptor 2, the pipe's only write end, ends the reader.
  if (state_->saved_fd >= 0) {
    ::_dup2(state_->saved_fd, 2);
    ::_close(state_->saved_fd);
  } else {
    ::_close(2);
  }
  ::SetStdHandle(STD_ERROR_HANDLE, state_->saved_handle);
  // Waits until the remaining output is written; the read end may be closed only afterwards, as
  // the thread reads from it.
  state_->reader.join();
  ::CloseHandle(state_->read_end);
}

bool DiagnosticsCapture::active() const { return state_->reader.joinable(); }
