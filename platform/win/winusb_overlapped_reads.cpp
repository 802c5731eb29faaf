#include "platform/win/winusb_overlapped_reads.h"

#include <chrono>
#include <cstdio>

#include "platform/last_error.h"
#include "platform/win/win_errors.h"
#include "platform/win/system_calls.h"

namespace platform {

namespace {

constexpr uint32_t kStatusDeviceNotConnected = 0xC000009D;

// The record status of a read that ended with the system error `error`.
uint32_t StatusOf(DWORD error) {
  switch (error) {
    case ERROR_OPERATION_ABORTED: return STATUS_CANCELLED;
    // A surprise removal ends the generic driver's transfers with one of
    // these.
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
      return kStatusDeviceNotConnected;
    default: return STATUS_UNSUCCESSFUL;
  }
}

int WinUsbReadPipe(void* usb, uint8_t pipe_id, uint8_t* buffer,
                   uint32_t length, void* overlapped) {
  return win::sys::WinUsb_ReadPipe(usb, pipe_id, buffer, length, nullptr,
                           static_cast<OVERLAPPED*>(overlapped));
}

int WinUsbOverlappedResult(void* usb, void* overlapped, uint32_t* count,
                           bool wait) {
  DWORD moved = 0;
  const BOOL done = win::sys::WinUsb_GetOverlappedResult(
      usb, static_cast<OVERLAPPED*>(overlapped), &moved, wait);
  *count = moved;
  return done;
}

}  // namespace

const WinUsbOverlappedReads::DriverCalls WinUsbOverlappedReads::kWinUsb = {
    &WinUsbReadPipe, &WinUsbOverlappedResult};

struct WinUsbOverlappedReads::Read {
  ~Read() {
    if (system.hEvent != nullptr) ::CloseHandle(system.hEvent);
  }

  WinUsbOverlappedReads* owner = nullptr;
  OVERLAPPED system{};
  HANDLE wait = nullptr;  // the thread-pool wait on system.hEvent
  uint64_t serial = 0;
  uint8_t pipe_id = 0;
  Overlapped* record = nullptr;
  bool done = false;
};

WinUsbOverlappedReads::WinUsbOverlappedReads(void* usb, void* file,
                                             const DriverCalls& calls)
    : usb_(usb), file_(file), calls_(calls) {}

WinUsbOverlappedReads::~WinUsbOverlappedReads() { WaitForAll(INFINITE); }

bool WinUsbOverlappedReads::Start(uint8_t pipe_id, uint8_t* buffer,
                                  uint32_t length, Overlapped* record) {
  char what[48];
  std::snprintf(what, sizeof(what), "Starting a read of the pipe 0x%02X",
                pipe_id);
  auto read = std::make_unique<Read>();
  read->owner = this;
  read->pipe_id = pipe_id;
  read->record = record;
  read->system.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (read->system.hEvent == nullptr) {
    const DWORD error = ::GetLastError();
    win_errors::Set(error, what);
    return false;
  }
  // The lock is held until the wait is registered: a completion that comes
  // at once finds the read complete in the list.
  std::lock_guard<std::mutex> lock(mutex_);
  Reap();
  read->serial = next_serial_++;
  record->InternalHigh.store(0, std::memory_order_relaxed);
  record->Internal.store(STATUS_PENDING, std::memory_order_release);
  if (!calls_.read_pipe(usb_, pipe_id, buffer, length, &read->system)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) {
      record->Internal.store(STATUS_UNSUCCESSFUL, std::memory_order_release);
      win_errors::Set(error, what);
      return false;
    }
  }
  // Pending or already complete: either way the event is or becomes set.
  if (!::RegisterWaitForSingleObject(&read->wait, read->system.hEvent,
                                     &WinUsbOverlappedReads::OnSignalled,
                                     read.get(), INFINITE, WT_EXECUTEONLYONCE)) {
    const DWORD error = ::GetLastError();
    // Nothing would complete the record: end the read before reporting.
    win::sys::CancelIoEx(file_, &read->system);
    uint32_t ignored = 0;
    calls_.overlapped_result(usb_, &read->system, &ignored, true);
    record->Internal.store(STATUS_UNSUCCESSFUL, std::memory_order_release);
    win_errors::Set(error, what);
    return false;
  }
  reads_.push_back(std::move(read));
  return true;
}

void __stdcall WinUsbOverlappedReads::OnSignalled(void* context,
                                                  unsigned char /*timed_out*/) {
  Read* read = static_cast<Read*>(context);
  read->owner->Complete(read);
}

// Runs on a thread of the system's pool once the read has ended.
void WinUsbOverlappedReads::Complete(Read* read) {
  uint32_t count = 0;
  uint32_t status = STATUS_SUCCESS;
  if (!calls_.overlapped_result(usb_, &read->system, &count, false))
    status = StatusOf(::GetLastError());
  std::lock_guard<std::mutex> lock(mutex_);
  // Under the lock up to the record's event: see AwaitCompletionsInProgress().
  // A detached read's record was completed already and may be gone.
  if (Overlapped* record = read->record; record != nullptr) {
    record->InternalHigh.store(count, std::memory_order_relaxed);
    record->Internal.store(status, std::memory_order_release);
    if (record->hEvent != nullptr) record->hEvent->Set();
  }
  // From the callback itself the wait may only be released without waiting
  // for the callback; it has fired once and is not used again.
  ::UnregisterWaitEx(read->wait, nullptr);
  read->wait = nullptr;
  read->done = true;  // from here on the entry may be freed
  changed_.notify_all();
}

bool WinUsbOverlappedReads::WaitForPipe(uint8_t pipe_id, uint32_t timeout_ms) {
  return WaitWhere(false, pipe_id, timeout_ms);
}

bool WinUsbOverlappedReads::WaitForAll(uint32_t timeout_ms) {
  return WaitWhere(true, 0, timeout_ms);
}

bool WinUsbOverlappedReads::WaitWhere(bool all, uint8_t pipe_id, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only what is in flight now: a read another thread starts meanwhile
  // would otherwise be waited for too, without limit.
  const uint64_t started = next_serial_;
  auto pending = [&] {
    for (const auto& read : reads_)
      if (!read->done && read->serial < started && (all || read->pipe_id == pipe_id))
        return true;
    return false;
  };
  bool ended = true;
  if (timeout_ms == INFINITE) {
    changed_.wait(lock, [&] { return !pending(); });
  } else {
    ended = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return !pending(); });
  }
  Reap();
  return ended;
}

void WinUsbOverlappedReads::CancelPipe(uint8_t pipe_id) { CancelWhere(false, pipe_id); }

void WinUsbOverlappedReads::CancelAll() { CancelWhere(true, 0); }

void WinUsbOverlappedReads::CancelWhere(bool all, uint8_t pipe_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& read : reads_)
    if (!read->done && (all || read->pipe_id == pipe_id))
      win::sys::CancelIoEx(file_, &read->system);
}

void WinUsbOverlappedReads::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& read : reads_) {
    if (read->done || read->record == nullptr) continue;
    CompleteOverlapped(read->record, 0, STATUS_CANCELLED);
    read->record = nullptr;
  }
}

std::vector<uint8_t> WinUsbOverlappedReads::PipesInFlight() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> pipes;
  for (const auto& read : reads_) {
    if (read->done) continue;
    bool known = false;
    for (uint8_t pipe : pipes) known = known || pipe == read->pipe_id;
    if (!known) pipes.push_back(read->pipe_id);
  }
  return pipes;
}

void WinUsbOverlappedReads::AwaitCompletionsInProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
}

void WinUsbOverlappedReads::Reap() {
  reads_.remove_if([](const std::unique_ptr<Read>& read) { return read->done; });
}

}  // namespace platform
