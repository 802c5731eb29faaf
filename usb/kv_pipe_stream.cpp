#include "usb/kv_pipe_stream.h"

#include <algorithm>
#include <vector>

#include "usb/interface_classes.h"
#include "usb/kv_pipe_transfer.h"
#include "usb/kvusb.h"

namespace {
constexpr uint32_t kPipeNumberSize = sizeof(int32_t);
constexpr uint32_t kAnswerSize = sizeof(uint32_t);

// Under the generic driver the streaming is the transport's pipe buffer: an
// abort or reset of the pipe cancels its reads, which it starts again, so it
// keeps streaming; and its stop-pending answer says whether it still
// streams (1) or not (0). The stream's flag follows the buffer, so that Stop
// still reaches a buffer that streams. Under the legacy driver these
// commands end the driver's streaming.
bool BufferOutlivesPipeControl(const KVUSB& owner) {
  return owner.use_winusb == kDriverKindWinUsb;
}

int ControlPipe(KVUSB_PipeStream& stream, uint32_t code) {
  bool kept = stream.streaming;
  bool* flag = BufferOutlivesPipeControl(*stream.owner) ? &kept : &stream.streaming;
  return kvpipe::PipeControl(*stream.owner, code, stream.pipe, flag);
}
}  // namespace

int KVUSB_PipeStream::Abort() { return ControlPipe(*this, IOCTL_KVUSB_ABORT_PIPE); }

int KVUSB_PipeStream::Reset() { return ControlPipe(*this, IOCTL_KVUSB_RESET_PIPE); }

int KVUSB_PipeStream::Start() {
  if (!owner->IsDriverOpen()) return kvresult::kNotOpen;
  if (streaming) return kvresult::kWrongState;
  const _STREAM_START_CONTROL control{pipe, transfer_size, kStreamMode, buffer_size};
  uint32_t returned = 0;
  const int result =
      owner->SendUSBCommand(IOCTL_KVUSB_START_STREAMING, &control, sizeof(control), nullptr, 0,
                            &returned, "StartStreaming failed.");
  if (result == kvresult::kOk) streaming = true;
  return result;
}

int KVUSB_PipeStream::Stop(bool force) {
  if (!owner->IsDriverOpen()) return kvresult::kNotOpen;
  if (!force && !streaming) return kvresult::kWrongState;
  return kvpipe::PipeControl(*owner, IOCTL_KVUSB_STOP_STREAMING, pipe, &streaming);
}

// The three streaming queries: state checks, then one command with a zeroed
// 4-byte answer. Returns the command's code, or 0 with the answer stored.
static int StreamQuery(KVUSB_PipeStream& stream, uint32_t code, const char* failure_text,
                       uint32_t* answer) {
  if (!stream.owner->IsDriverOpen()) return kvresult::kNotOpen;
  if (!stream.streaming) return kvresult::kWrongState;
  *answer = 0;
  uint32_t returned = 0;
  return stream.owner->SendUSBCommand(code, &stream.pipe, kPipeNumberSize, answer, kAnswerSize,
                                      &returned, failure_text);
}

int KVUSB_PipeStream::StopPending() {
  uint32_t answer = 0;
  const int result =
      StreamQuery(*this, IOCTL_KVUSB_STREAM_STOP_PENDING, "StreamStopPending failed.", &answer);
  if (result != kvresult::kOk) return result;
  if (!BufferOutlivesPipeControl(*owner) || answer == 0) streaming = false;
  return static_cast<int>(answer);
}

int KVUSB_PipeStream::BufferOverflow() {
  uint32_t answer = 0;
  const int result = StreamQuery(*this, IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW,
                                 "StreamBufferOverflow failed.", &answer);
  return result != kvresult::kOk ? result : static_cast<int>(answer);
}

int KVUSB_PipeStream::CurrentDataCount() {
  uint32_t answer = 0;
  const int result =
      StreamQuery(*this, IOCTL_KVUSB_STREAM_CURRENT_DATA_COUNT, nullptr, &answer);
  return result != kvresult::kOk ? result : static_cast<int>(answer);
}

int KVUSB_PipeStream::Read(uint8_t* buffer, uint32_t length, uint32_t* received) {
  if (!owner->IsDriverOpen()) return kvresult::kNotOpen;
  if (!streaming) return kvresult::kWrongState;
  if (buffer == nullptr || length == 0) return kvresult::kBadArgument;
  uint32_t returned = 0;
  const int result = owner->SendUSBCommand(IOCTL_KVUSB_STREAM_READ, &pipe, kPipeNumberSize,
                                           buffer, length, &returned, "StreamRead failed.");
  if (result == kvresult::kOk && received != nullptr) *received = returned;
  return result;
}

int KVUSB_PipeStream::ReadBulk(uint8_t* buffer, uint32_t length, uint32_t* received,
                               uint32_t timeout_ms) {
  return ReadBulkNoStreaming(buffer, length, received, timeout_ms);
}

int KVUSB_PipeStream::ReadBulk(uint8_t* buffer, uint32_t buffer_length, uint32_t wanted,
                               uint32_t* received, uint32_t timeout_ms) {
  if (buffer_length >= wanted) return ReadBulk(buffer, wanted, received, timeout_ms);

  uint32_t kept = 0;
  uint32_t* first_count = received != nullptr ? received : &kept;
  int result = ReadBulk(buffer, buffer_length, first_count, timeout_ms);
  // Nothing is drained after a failed first read; its count (if it stored
  // one) is what the caller gets.
  if (result != kvresult::kOk) return result;
  // Drain the rest of the wanted count through a scratch area; it is discarded.
  std::vector<uint8_t> scratch(static_cast<size_t>(transfer_size));
  uint32_t total = *first_count;
  while (result == kvresult::kOk && total < wanted) {
    const uint32_t chunk = std::min(wanted - total, static_cast<uint32_t>(transfer_size));
    uint32_t drained = 0;
    result = ReadBulk(scratch.data(), chunk, &drained, timeout_ms);
    total += drained;
  }
  return result;
}

int KVUSB_PipeStream::ReadBulkNoStreaming(uint8_t* buffer, uint32_t length, uint32_t* received,
                                          uint32_t timeout_ms) {
  return kvpipe::ChunkedTransfer(
      *owner, transfer_size, length, timeout_ms,
      [&](uint32_t offset, uint32_t chunk, uint32_t* moved) {
        return owner->DoBulkRead(pipe, buffer != nullptr ? buffer + offset : nullptr, chunk,
                                 moved);
      },
      received);
}
