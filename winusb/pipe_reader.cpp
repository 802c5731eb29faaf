#include "winusb/pipe_reader.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "winusb/pipe_buffer.h"

PipeReader::PipeReader(bool create_suspended, PipeBuffer* buffer)
    : platform::Thread(create_suspended), buffer(buffer) {}

PipeReader::~PipeReader() {
  Terminate();
  Join();
}

void PipeReader::Execute() {
  RaisePriority();
  while (!Terminated()) Pass();
  Finish();
}

void PipeReader::Pass() {
  PipeBuffer& b = *buffer;
  // Reset before looking at the read position: a slot the consumer frees
  // after the look sets the event again and ends the wait below.
  b.space_freed_.Reset();
  b.RestartFreedSlots();
  if (b.in_flight_ == 0) {
    b.space_freed_.Wait(PipeBuffer::kReaderWaitMs);
    return;
  }
  const int32_t slot = b.next_slot;
  if (!b.events[slot].Wait(PipeBuffer::kReaderWaitMs)) return;
  // A failed read stays failed (its event stays set): the next look comes
  // after the pass's wait, not at once, so a stream whose device has gone
  // does not keep a core busy until it is stopped.
  if (!Collect(slot))
    std::this_thread::sleep_for(
        std::chrono::milliseconds(PipeBuffer::kReaderWaitMs));
}

bool PipeReader::Collect(int32_t slot) {
  PipeBuffer& b = *buffer;
  uint32_t count = 0;
  // A read that failed is neither consumed nor restarted: the next pass
  // collects the same slot again.
  if (!b.active_interface_->GetOverlappedResult(&b.overlapped[slot], &count,
                                                false))
    return false;
  const uint32_t size = static_cast<uint32_t>(b.transfer_size);
  b.slot_bytes_[slot] = std::min(count, size);
  --b.in_flight_;
  b.next_slot = (slot + 1) % b.slot_count;
  // The slot's bytes (and its count) become visible with the position.
  const uint32_t write = b.ring.write_pos.load(std::memory_order_relaxed);
  b.ring.write_pos.store(b.ring.Advance(write, size),
                         std::memory_order_release);
  // Every slot now holds bytes the consumer has not taken: no read can run
  // until it does, and what the device sends meanwhile is not received.
  if (b.OccupiedSlots() == b.slot_count)
    b.overflow.store(1, std::memory_order_relaxed);
  return true;
}

void PipeReader::Finish() {
  PipeBuffer& b = *buffer;
  b.CancelReadsInFlight();
  b.ring.Reset();
  b.active_interface_->FlushPipe(b.pipe_id);
  b.active_interface_->ResetPipe(b.pipe_id);
}
