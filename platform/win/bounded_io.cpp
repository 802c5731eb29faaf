/*
 * Runs one overlapped I/O with a limit on each wait for it. RunBoundedIo starts it, waits on the
 * record's own event, and cancels it when that wait runs out or fails. The record and buffer then
 * either yield a result or move into the file, still in use.
 */
#include "platform/win/bounded_io.h"

#include "platform/win/system_calls.h"
#include "platform/win/win_file_handle.h"

namespace platform::win {

OverlappedIo::OverlappedIo() {
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

OverlappedIo::~OverlappedIo() {
  if (overlapped.hEvent != nullptr) ::CloseHandle(overlapped.hEvent);
}

IoOutcome RunBoundedIo(WinFileHandle& file, std::unique_ptr<OverlappedIo>& io,
                       DWORD timeout_ms, const BoundedIo& steps) {
  IoOutcome outcome;
  if (io->overlapped.hEvent == nullptr) {
    outcome.error = ::GetLastError();
    return outcome;
  }
  if (!steps.start(*io)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) {
      outcome.error = error;
      return outcome;
    }
  }
  const DWORD waited = sys::WaitForIo(io->overlapped.hEvent, timeout_ms);
  if (waited != WAIT_OBJECT_0) {
    // Timed out, or the wait itself failed: either way the I/O is ended
    // here, never waited for without limit.
    outcome.timed_out = waited == WAIT_TIMEOUT;
    // Captured before the cancel calls below, which may overwrite the thread's last error.
    const DWORD wait_error = waited == WAIT_FAILED ? ::GetLastError() : ERROR_SEM_TIMEOUT;
    if (!sys::CancelIoEx(file.get(), &io->overlapped) &&
        ::GetLastError() != ERROR_NOT_FOUND && steps.cancel_wider)
      steps.cancel_wider();
    if (sys::WaitForIo(io->overlapped.hEvent, kCancelGraceMs) != WAIT_OBJECT_0) {
      outcome.error = wait_error;
      outcome.left_running = true;
      file.KeepUntilClosed(std::move(io));
      return outcome;
    }
  }
  // Reached after a successful cancel too, so a timed-out I/O that finished just before the cancel
  // still reports success and its byte count.
  DWORD moved = 0;
  if (!steps.result(*io, &moved)) outcome.error = ::GetLastError();
  outcome.moved = moved;
  return outcome;
}

}  // namespace platform::win
