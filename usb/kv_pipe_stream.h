// Bulk IN transfers on one pipe of a device object: chunked bulk reads with
// an inactivity deadline, and driver-side streaming (the driver, or the
// WinUSB transport's pipe buffer, keeps reading into a buffer of its own
// while the caller picks bytes up). A plain record like KVUSB_PipeOutStream,
// which this header also declares.
#pragma once

#include <cstdint>

#include "usb/kv_export.h"
#include "usb/kv_pipe_out_stream.h"

class KVUSB;

class KVUSB_API KVUSB_PipeStream {
 public:
  // Pipe control; clear `streaming` on success (under the generic driver,
  // whose pipe buffer streams on across them, `streaming` is kept).
  int Abort();
  int Reset();
  // -200 not open; -105 when already streaming; else start-streaming with
  // pipe, transfer_size, mode 2 and buffer_size.
  int Start();
  // -200 not open; -105 when neither `force` nor `streaming`.
  int Stop(bool force);
  // Streaming queries: -200 not open, -105 when not streaming, else the
  // driver's 32-bit answer (or the command's negative code). StopPending
  // clears `streaming` on success; under the generic driver only when the
  // answer is 0 (its pipe buffer no longer streams), so that a stream still
  // running can be stopped.
  int StopPending();
  int BufferOverflow();
  int CurrentDataCount();
  // Picks up streamed bytes: -200, -105, -100 (null buffer or length 0).
  int Read(uint8_t* buffer, uint32_t length, uint32_t* received);
  // ReadBulkNoStreaming with the same arguments.
  int ReadBulk(uint8_t* buffer, uint32_t length, uint32_t* received, uint32_t timeout_ms);
  // Drain form: reads `wanted` bytes from the pipe, keeps the first
  // `buffer_length` in `buffer` and discards the rest. `*received` (not
  // null) counts only the bytes that landed in `buffer`.
  int ReadBulk(uint8_t* buffer, uint32_t buffer_length, uint32_t wanted, uint32_t* received,
               uint32_t timeout_ms);
  // Chunked bulk reads of transfer_size bytes at most, with an inactivity
  // deadline of `timeout_ms`; -133 when it passes before `length` bytes came.
  int ReadBulkNoStreaming(uint8_t* buffer, uint32_t length, uint32_t* received,
                          uint32_t timeout_ms);

  KVUSB* owner = nullptr;
  int32_t pipe = 0;
  int32_t transfer_size = 0;  // largest byte count of one bulk read command (> 0)
  int32_t buffer_size = 0;    // streaming buffer size asked of the driver
  bool streaming = false;
};
