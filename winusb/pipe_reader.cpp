#include "winusb/pipe_reader.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/last_error.h"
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
  b.RestartFreedSlots();
  if (b.in_flight_ == 0) {
    WaitForSpace();
    return;
  }
  switch (CollectCompleted()) {
    case Collected::kSome:
      return;  // the next pass restarts what the consumer has freed
    case Collected::kNone:
      WaitForCompletion();
      return;
    case Collected::kFailed:
      // The failed slot and those behind it start again on the next pass,
      // one wait from now: a device that has gone keeps failing, and must
      // not keep a core busy until the stream is stopped.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(PipeBuffer::kReaderWaitMs));
      return;
  }
}

PipeReader::Collected PipeReader::CollectCompleted() {
  PipeBuffer& b = *buffer;
  const uint32_t size = static_cast<uint32_t>(b.transfer_size);
  uint32_t write = b.ring.write_pos.load(std::memory_order_relaxed);
  int32_t collected = 0;
  while (b.in_flight_ > 0) {
    const int32_t slot = b.next_slot;
    uint32_t count = 0;
    if (!b.active_interface_->GetOverlappedResult(&b.overlapped[slot], &count,
                                                  false)) {
      const uint32_t error = platform::GetLastError();
      if (error == platform::ERROR_IO_INCOMPLETE) break;
      // An abort cancelled this read. Reads started after the abort may
      // hold the next bytes of the stream; once every read behind it has
      // settled, the cancelled one (it carries none) is handed on as an
      // empty slot if one of them did, so those bytes are kept in order.
      // The consumer steps over the empty slot; it is read again once passed.
      if (error == platform::ERROR_OPERATION_ABORTED && SettleAndLookBehind(slot)) {
        count = 0;
      } else {
        // Its bytes are not delivered. The reads behind it may already hold
        // later bytes of the stream; they are dropped too, since the failed
        // slot, read again, must come first.
        if (collected > 0) b.Publish(write);
        b.CancelReadsInFlight();
        b.NoteFailedRead(error);
        ForgetPaceMark();
        return Collected::kFailed;
      }
    }
    // The slot's bytes (and its count) become visible with the position.
    b.slot_bytes_[slot] = std::min(count, size);
    --b.in_flight_;
    b.next_slot = (slot + 1) % b.slot_count;
    write = b.ring.Advance(write, size);
    ++collected;
  }
  if (collected == 0) return Collected::kNone;
  NotePace(collected);
  b.Publish(write);
  return Collected::kSome;
}

void PipeReader::NotePace(int32_t collected) {
  const auto now = std::chrono::steady_clock::now();
  if (has_mark_) {
    const int64_t each =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark_).count() / collected;
    // A running average over about four collections: one late wake-up of
    // the reader does not make the device look slow for long.
    transfer_ns_ = transfer_ns_ == 0 ? each : (3 * transfer_ns_ + each) / 4;
  }
  mark_ = now;
  has_mark_ = true;
}

void PipeReader::WaitForCompletion() {
  PipeBuffer& b = *buffer;
  // Completions are collected in batches: the reader sleeps until the read
  // `batch` transfers ahead is done and then takes every completed one,
  // instead of waking per transfer. The batch is as many transfers as the
  // device, at the pace measured, completes in half the longest batch wait
  // (and at most half the reads in flight, so the rest keep the pipe busy
  // meanwhile); the wait gives up at twice their time, so the last bytes of
  // a burst wait that long at most. Transfers that come further apart than
  // that are waited for one by one.
  constexpr int64_t kMaxWaitNs = int64_t{PipeBuffer::kMaxBatchWaitMs} * 1'000'000;
  int32_t batch = 0;
  if (transfer_ns_ > 0) {
    const int64_t fit = kMaxWaitNs / 2 / transfer_ns_;
    batch = static_cast<int32_t>(std::min<int64_t>(b.in_flight_ / 2, fit));
  }
  if (batch > 1) {
    const int64_t expected_ns = batch * transfer_ns_;
    const uint32_t timeout_ms = static_cast<uint32_t>(std::min<int64_t>(
        (2 * expected_ns + 999'999) / 1'000'000 + 1, PipeBuffer::kMaxBatchWaitMs));
    const int32_t later = (b.next_slot + batch - 1) % b.slot_count;
    if (SleepUntilComplete(later, timeout_ms)) return;
    if (IsComplete(b.next_slot)) return;
  }
  SleepUntilComplete(b.next_slot, PipeBuffer::kReaderWaitMs);
}

bool PipeReader::SettleAndLookBehind(int32_t slot) {
  PipeBuffer& b = *buffer;
  b.active_interface_->AbortPipe(b.pipe_id);
  for (int32_t k = 1; k < b.in_flight_; ++k) {
    uint32_t ignored = 0;
    b.active_interface_->GetOverlappedResult(&b.overlapped[(slot + k) % b.slot_count],
                                             &ignored, true);
  }
  for (int32_t k = 1; k < b.in_flight_; ++k) {
    const int32_t later = (slot + k) % b.slot_count;
    if (b.overlapped[later].Internal.load(std::memory_order_acquire) ==
        platform::STATUS_SUCCESS)
      return true;
  }
  return false;
}

bool PipeReader::IsComplete(int32_t slot) const {
  return buffer->overlapped[slot].Internal.load(std::memory_order_acquire) !=
         platform::STATUS_PENDING;
}

bool PipeReader::SleepUntilComplete(int32_t slot, uint32_t timeout_ms) {
  platform::Event& event = buffer->events[slot];
  // Reset, then look: a completion after the look sets the event again. A
  // backend may set the event a little after the status, so an event left
  // set by a read collected earlier is cleared here rather than waking
  // every pass.
  event.Reset();
  if (IsComplete(slot)) return true;
  return event.Wait(timeout_ms);
}

void PipeReader::WaitForSpace() {
  PipeBuffer& b = *buffer;
  b.space_freed_.Reset();
  b.reader_wants_space_.store(true, std::memory_order_seq_cst);
  // Looked at again after announcing the sleep: a slot the consumer freed
  // before it could see the announcement is restarted here.
  b.RestartFreedSlots();
  if (b.in_flight_ == 0) {
    b.space_freed_.Wait(PipeBuffer::kReaderWaitMs);
    ForgetPaceMark();
  }
  b.reader_wants_space_.store(false, std::memory_order_relaxed);
}

void PipeReader::Finish() {
  PipeBuffer& b = *buffer;
  b.CancelReadsInFlight();
  b.ring.Reset();
  b.active_interface_->FlushPipe(b.pipe_id);
  b.active_interface_->ResetPipe(b.pipe_id);
}
