// Bulk OUT transfers on one pipe of a device object, in chunks of at most
// transfer_size bytes with an inactivity deadline. A plain record: the owner
// sets the fields; the stream does not own its device object. Every
// operation is one or more driver commands on `owner`, so it works the same
// on the legacy driver and on WinUSB.
#pragma once

#include <cstdint>
#include <functional>

#include "usb/kv_export.h"

class KVUSB;

class KVUSB_API KVUSB_PipeOutStream {
 public:
  // Inactivity time-out of WriteBulk, in milliseconds.
  static constexpr uint32_t kWriteBulkTimeoutMs = 1000;

  // Abort / reset the pipe (no state check of their own); clear `streaming`
  // on success.
  int Abort();
  int Reset();
  // -200 when the driver is not open; -105 when neither `force` nor
  // `streaming`; else the stop-streaming command.
  int Stop(bool force);
  // Told the bytes accepted so far after each write command that moved
  // data: strictly increasing, and `length` after the last command of a
  // complete transfer. Called synchronously on the writing thread.
  using Progress = std::function<void(uint32_t written)>;

  // WriteBulkNoStreaming with kWriteBulkTimeoutMs.
  int WriteBulk(const uint8_t* buffer, uint32_t length, uint32_t* sent,
                const Progress& progress = nullptr);
  // Sends `length` bytes in chunks. `timeout_ms` bounds the time without a
  // full chunk, not the whole transfer. `*sent` (if given) receives the bytes
  // accepted, also after a failure (the command's code) or a stall (-133).
  // `progress`, when set, follows the transfer chunk by chunk.
  int WriteBulkNoStreaming(const uint8_t* buffer, uint32_t length, uint32_t* sent,
                           uint32_t timeout_ms, const Progress& progress = nullptr);

  KVUSB* owner = nullptr;
  int32_t pipe = 0;
  int32_t transfer_size = 0;  // largest byte count of one bulk write command (> 0)
  bool streaming = false;
};
