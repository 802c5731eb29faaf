#include "usb/kv_pipe_transfer.h"

#include <algorithm>

#include "platform/clock.h"
#include "usb/kv_results.h"
#include "usb/kvusb.h"

namespace kvpipe {

namespace {
// Pause after a command that moved less than its chunk, in milliseconds.
constexpr uint32_t kShortChunkPauseMs = 1;
}  // namespace

int PipeControl(KVUSB& owner, uint32_t code, const int32_t& pipe, bool* streaming) {
  uint32_t returned = 0;
  const int result =
      owner.SendUSBCommand(code, &pipe, sizeof(pipe), nullptr, 0, &returned, nullptr);
  if (result == kvresult::kOk) *streaming = false;
  return result;
}

int ChunkedTransfer(const KVUSB& owner, int32_t transfer_size_field, uint32_t length,
                    uint32_t timeout_ms, const ChunkCommand& command, uint32_t* total) {
  if (!owner.IsDriverOpen()) return kvresult::kNotOpen;
  if (transfer_size_field <= 0) return kvresult::kBadArgument;
  const uint32_t transfer_size = static_cast<uint32_t>(transfer_size_field);
  // The deadline is kept as the start of the current inactivity window and
  // compared by unsigned difference, so it expires on time even when it
  // falls across the wrap-around of the 32-bit tick count.
  uint32_t window_start = platform::GetTickCount();
  uint32_t moved_total = 0;
  int result = kvresult::kOk;
  for (;;) {
    const uint32_t chunk = std::min(length - moved_total, transfer_size);
    uint32_t moved = 0;
    result = command(moved_total, chunk, &moved);
    if (result != kvresult::kOk) break;
    moved_total += std::min(moved, chunk);  // a count beyond the chunk is not data
    if (moved_total >= length) break;
    if (moved < chunk) {
      platform::Sleep(kShortChunkPauseMs);
    } else {
      window_start = platform::GetTickCount();
    }
    if (platform::GetTickCount() - window_start >= timeout_ms) break;
  }
  if (total != nullptr) *total = moved_total;
  if (result != kvresult::kOk) return result;
  return moved_total < length ? kvresult::kBulkTimeout : kvresult::kOk;
}

}  // namespace kvpipe
