// The record of one overlapped read of the generic USB driver, its status
// values, and the parts every backend shares: completing a record, and what
// GetOverlappedResult reports for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/event.h"

namespace platform {

// Status values of an overlapped operation.
constexpr uint32_t STATUS_SUCCESS = 0;
constexpr uint32_t STATUS_PENDING = 0x103;
constexpr uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr uint32_t STATUS_DEVICE_NOT_CONNECTED = 0xC000009D;
constexpr uint32_t STATUS_CANCELLED = 0xC0000120;

// The record of one overlapped read. The backend completes it from any
// thread with CompleteOverlapped().
struct Overlapped {
  std::atomic<uint32_t> Internal{0};      // status
  std::atomic<uint32_t> InternalHigh{0};  // bytes moved
  Event* hEvent = nullptr;

  // "Zero the record": status and count 0, no event.
  void Clear() {
    Internal.store(0, std::memory_order_relaxed);
    InternalHigh.store(0, std::memory_order_relaxed);
    hEvent = nullptr;
  }
};

// Ends a read: stores the byte count, then the final `status` (release
// order, so whoever sees the status sees the count), then sets the record's
// event if it has one. The event is read before the status is stored: once
// the status is final the record may be reused or freed.
void CompleteOverlapped(Overlapped* record, uint32_t count, uint32_t status);

// Blocks, on real time, while the record's read is pending: on its event
// when it has one, else looking every millisecond.
void WaitWhilePending(const Overlapped& record);

// What GetOverlappedResult reports for a read whose status is `status`
// (loaded once by the caller, with acquire order):
//   success        true; the byte count in `*transferred`;
//   pending        false, ERROR_IO_INCOMPLETE;
//   cancelled      false, ERROR_OPERATION_ABORTED;
//   device gone    false, ERROR_DEVICE_NOT_CONNECTED;
//   any other      false, ERROR_GEN_FAILURE.
// `*transferred` (may be null) is written only on success. `device` names
// the device for the failure texts ("Reading the pipe on <device> failed.");
// empty, the codes' standard texts are used.
bool OverlappedResult(const Overlapped& record, uint32_t status,
                      uint32_t* transferred, std::string_view device = {});

}  // namespace platform
