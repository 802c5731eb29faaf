/*
 * Finishes overlapped reads, waits for them and translates their status into a return value and a
 * last error. The status word is the hand-over between threads: the completing side stores it
 * last, and the waiting side trusts the byte count only after seeing it.
 */
#include "platform/overlapped.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/last_error.h"

namespace platform {

namespace {

// Longest single wait on a record's event; the status is looked at again
// after each, so a completion whose event was reset meanwhile is still seen.
constexpr uint32_t kEventWaitSliceMs = 50;
constexpr auto kPollInterval = std::chrono::milliseconds(1);

// `why` follows the full stop directly, so it brings its own leading space or is empty.
std::string ReadFailed(std::string_view device, const char* why) {
  std::string text = "Reading the pipe on ";
  text.append(device);
  text += " failed.";
  text += why;
  return text;
}

}  // namespace

void CompleteOverlapped(Overlapped* record, uint32_t count, uint32_t status) {
  Event* event = record->hEvent;
  record->InternalHigh.store(count, std::memory_order_relaxed);
  record->Internal.store(status, std::memory_order_release);
  if (event != nullptr) event->Set();
}

void WaitWhilePending(const Overlapped& record) {
  // The loop ends on the status alone; a wake-up of the event while the read is still pending just
  // leads to another round.
  while (record.Internal.load(std::memory_order_acquire) == STATUS_PENDING) {
    if (record.hEvent != nullptr) {
      record.hEvent->Wait(kEventWaitSliceMs);
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

bool OverlappedResult(const Overlapped& record, uint32_t status,
                      uint32_t* transferred, std::string_view device) {
  switch (status) {
    case STATUS_SUCCESS:
      if (transferred != nullptr)
        *transferred = record.InternalHigh.load(std::memory_order_relaxed);
      return true;
    case STATUS_PENDING:
      SetLastError(ERROR_IO_INCOMPLETE);
      return false;
    case STATUS_CANCELLED:
      SetLastError(ERROR_OPERATION_ABORTED);
      return false;
    case STATUS_DEVICE_NOT_CONNECTED:
      SetLastError(ERROR_DEVICE_NOT_CONNECTED,
                   device.empty()
                       ? std::string()
                       : ReadFailed(device, " The device was disconnected."));
      return false;
    default:
      SetLastError(ERROR_GEN_FAILURE,
                   device.empty() ? std::string() : ReadFailed(device, ""));
      return false;
  }
}

}  // namespace platform
