// One overlapped I/O that cannot hold the program for good: it runs with a
// record, an event and a buffer of its own, is waited for at most a given
// time, then cancelled and waited for briefly once more. An I/O that the
// system still has not ended then is left to its file (WinFileHandle keeps
// it until the handle is closed), so no record or buffer the system may
// still write is ever freed, and the caller's buffers are never written
// after the call returns: data moves through the I/O's own buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/win/windows_api.h"

namespace platform {
class WinFileHandle;
}

namespace platform::win {

struct OverlappedIo {
  OverlappedIo();
  ~OverlappedIo();
  OverlappedIo(const OverlappedIo&) = delete;
  OverlappedIo& operator=(const OverlappedIo&) = delete;

  OVERLAPPED overlapped{};  // hEvent: a manual-reset event of its own
  std::vector<uint8_t> buffer;
};

struct IoOutcome {
  DWORD error = ERROR_SUCCESS;  // the system error; ERROR_SUCCESS when it completed
  DWORD moved = 0;
  bool timed_out = false;  // no completion within the time given
  bool left_running = false;  // not even the cancellation ended it
};

// How long a cancelled I/O may take to end before it is left to its file.
inline constexpr DWORD kCancelGraceMs = 1000;

struct BoundedIo {
  // Starts the I/O on `io` (the system's BOOL result; FALSE with
  // ERROR_IO_PENDING while it runs).
  std::function<BOOL(OverlappedIo& io)> start;
  // The outcome of the ended I/O (GetOverlappedResult without waiting).
  std::function<BOOL(OverlappedIo& io, DWORD* moved)> result;
  // Called when cancelling the one I/O failed (other than because it had
  // already ended): ends it by a wider means, such as aborting its pipe.
  std::function<void()> cancel_wider;
};

// Runs `steps` on `io`, waiting at most `timeout_ms` for the end. `file`
// is the handle the I/O runs on; it takes `io` over (leaving it null here)
// when the I/O cannot be ended. When the event cannot be created the
// outcome carries that error.
IoOutcome RunBoundedIo(WinFileHandle& file, std::unique_ptr<OverlappedIo>& io,
                       DWORD timeout_ms, const BoundedIo& steps);

}  // namespace platform::win
