/*
 * Turns writes and pipe controls on one OUT pipe into driver commands on `owner`, which must be
 * set before any method is called. The control methods hand over the address of `streaming` so
 * that success can clear it. Bulk writes leave that flag alone and neither need nor check it.
 */
#include "usb/kv_pipe_out_stream.h"

#include <algorithm>

#include "usb/kv_pipe_transfer.h"
#include "usb/kv_results.h"
#include "usb/kvusb.h"

int KVUSB_PipeOutStream::Abort() {
  return kvpipe::PipeControl(*owner, IOCTL_KVUSB_ABORT_PIPE, pipe, &streaming);
}

int KVUSB_PipeOutStream::Reset() {
  return kvpipe::PipeControl(*owner, IOCTL_KVUSB_RESET_PIPE, pipe, &streaming);
}

int KVUSB_PipeOutStream::Stop(bool force) {
  if (!owner->IsDriverOpen()) return kvresult::kNotOpen;
  // `force` skips only this check; a closed driver is refused either way.
  if (!force && !streaming) return kvresult::kWrongState;
  return kvpipe::PipeControl(*owner, IOCTL_KVUSB_STOP_STREAMING, pipe, &streaming);
}

int KVUSB_PipeOutStream::WriteBulk(const uint8_t* buffer, uint32_t length, uint32_t* sent,
                                   const Progress& progress) {
  return WriteBulkNoStreaming(buffer, length, sent, kWriteBulkTimeoutMs, progress);
}

int KVUSB_PipeOutStream::WriteBulkNoStreaming(const uint8_t* buffer, uint32_t length,
                                              uint32_t* sent, uint32_t timeout_ms,
                                              const Progress& progress) {
  // Captured by reference, so the highest total already reported carries over from one chunk to
  // the next.
  uint32_t reported = 0;
  return kvpipe::ChunkedTransfer(
      *owner, transfer_size, length, timeout_ms,
      [&](uint32_t offset, uint32_t chunk, uint32_t* moved) {
        const int result = owner->DoBulkWrite(
            pipe, buffer != nullptr ? buffer + offset : nullptr, chunk, moved);
        // Counted as the transfer counts it: a count beyond the chunk is not
        // data. Commands that took nothing (a stalling pipe) report nothing.
        const uint32_t written = offset + std::min(*moved, chunk);
        // With offset 4096, chunk 512 and a moved count of 600, written is 4608, not 4696. A
        // failed command is not reported, even if it moved bytes.
        if (result == kvresult::kOk && progress && written > reported) {
          reported = written;
          progress(written);
        }
        return result;
      },
      sent);
}
