/*
 * Simulates the asynchronous bulk-read side of a USB interface for tests, with no device behind
 * it. ReadPipe queues a read, and the queue is emptied from the front by direct test calls, by an
 * abort or unplug, or by an optional producer thread; GetOverlappedResult then reports how the
 * read ended. Successful reads carry consecutive pieces of one repeating byte stream, whose
 * position is produced_, so a reader can detect lost or reordered data. mutex_ guards the queue
 * and most counters, changed_ wakes threads waiting for progress, and producer_wake_ wakes the
 * producer. Control, descriptor and write calls just fail as unsupported.
 */
#include "tests/winusb/fake_win_usb_interface.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/last_error.h"

namespace winusb_test {

namespace {
// Whole laps of the pattern, so any stretch is copied in large pieces.
constexpr size_t kPatternLaps = 256;
// Built once, on first use. Its length is a multiple of 251 (251 * 256 = 64256), so running off
// the end and restarting at index 0 continues the pattern without a seam.
const std::vector<uint8_t>& PatternTable() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> bytes(251 * kPatternLaps);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = PatternByte(k);
    return bytes;
  }();
  return table;
}

// The status a read completes with when the device has gone.
constexpr uint32_t kStatusDeviceGone = 0xC000009D;

bool NotSupported() {
  platform::SetLastError(platform::ERROR_NOT_SUPPORTED);
  return false;
}
}  // namespace

// Relies on PatternByte repeating every 251 bytes. For offset 500 the copy starts at index 249,
// takes up to 64007 bytes, then goes on from index 0.
void FillPattern(uint8_t* destination, uint32_t count, uint64_t stream_offset) {
  const std::vector<uint8_t>& table = PatternTable();
  size_t start = static_cast<size_t>(stream_offset % 251);
  while (count > 0) {
    const uint32_t piece = static_cast<uint32_t>(
        std::min<size_t>(count, table.size() - start));
    std::memcpy(destination, table.data() + start, piece);
    destination += piece;
    count -= piece;
    start = 0;
  }
}

// The order matters: both threads use mutex_ and the queue, so they are joined before the lock is
// taken. Reads still queued are then cancelled, so that their events get set.
FakeWinUsbInterface::~FakeWinUsbInterface() {
  StopProducer();
  if (canceller_.joinable()) canceller_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  while (!pending_.empty()) CompleteLocked(0, platform::STATUS_CANCELLED);
}

// Returns false if kWaitMs passes first. Reads the producer has already taken no longer count as
// pending.
bool FakeWinUsbInterface::WaitForPending(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                           [&] { return pending_.size() >= count; });
}

// Counts accepted starts rather than queued reads, so a read that completes quickly is still seen.
bool FakeWinUsbInterface::WaitForStarts(uint64_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                           [&] { return starts_ >= count; });
}

size_t FakeWinUsbInterface::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

// A count below the read's length gives a short read, and a larger one is cut to that length.
// Returns false when nothing is queued.
bool FakeWinUsbInterface::CompleteNext(uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) return false;
  CompleteLocked(count, platform::STATUS_SUCCESS);
  return true;
}

bool FakeWinUsbInterface::FailNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) return false;
  CompleteLocked(0, platform::STATUS_UNSUCCESSFUL);
  return true;
}

std::vector<const uint8_t*> FakeWinUsbInterface::PendingBuffers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const uint8_t*> buffers;
  for (const PendingRead& read : pending_) buffers.push_back(read.buffer);
  return buffers;
}

void FakeWinUsbInterface::RefuseStarts(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_starts_ = refuse;
}

// Switching this on also fails the reads already queued, which leaves the queue empty for the
// check in ReadPipe.
void FakeWinUsbInterface::FailEveryRead(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_every_read_ = fail;
  while (fail && !pending_.empty()) CompleteLocked(0, platform::STATUS_UNSUCCESSFUL);
}

// Reads the producer has already taken off the queue still finish successfully.
void FakeWinUsbInterface::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  unplugged_ = true;
  while (!pending_.empty()) CompleteLocked(0, kStatusDeviceGone);
}

// A rate of 0 means no pacing. While a producer is running the call does nothing, and the new rate
// is ignored.
void FakeWinUsbInterface::StartProducer(uint64_t bytes_per_second) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (producing_) return;
    producing_ = true;
    pace_ = bytes_per_second;
  }
  producer_ = std::thread(&FakeWinUsbInterface::ProducerLoop, this);
}

std::thread::native_handle_type FakeWinUsbInterface::ProducerHandle() {
  return producer_.native_handle();
}

void FakeWinUsbInterface::StopProducer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!producing_) return;
    producing_ = false;
  }
  // Notify and join happen without the lock, because ProducerLoop must reacquire mutex_ before it
  // can see producing_ and leave. If it is in a pacing sleep, the join lasts until that sleep
  // ends.
  producer_wake_.notify_all();
  producer_.join();
}

void FakeWinUsbInterface::HoldProducer(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    producer_held_ = hold;
  }
  producer_wake_.notify_all();
}

void FakeWinUsbInterface::SetAbortDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_delay_ms_ = ms;
}

void FakeWinUsbInterface::StallNextCollection(int ms) {
  // Cleared before the stall is armed, so a collection that picks up the stall at once cannot have
  // its finished mark erased.
  stall_finished_ = false;
  stall_ms_ = ms;
}

uint64_t FakeWinUsbInterface::BytesProduced() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return produced_;
}

uint64_t FakeWinUsbInterface::ReadStarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

uint64_t FakeWinUsbInterface::RefusedStarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

uint64_t FakeWinUsbInterface::Cancellations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

uint64_t FakeWinUsbInterface::Collections() const {
  return collections_.load();
}

int FakeWinUsbInterface::Aborts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborts_;
}

int FakeWinUsbInterface::Flushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flushes_;
}

int FakeWinUsbInterface::Resets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

bool FakeWinUsbInterface::GetDescriptor(uint8_t, uint8_t, uint16_t, uint8_t*,
                                        uint32_t, uint32_t*) {
  return NotSupported();
}

bool FakeWinUsbInterface::ControlTransfer(const platform::UsbSetupPacket&,
                                          uint8_t*, uint32_t, uint32_t*) {
  return NotSupported();
}

bool FakeWinUsbInterface::SetCurrentAlternateSetting(uint8_t) {
  return NotSupported();
}

bool FakeWinUsbInterface::GetCurrentAlternateSetting(uint8_t*) {
  return NotSupported();
}

bool FakeWinUsbInterface::QueryInterfaceSettings(
    uint8_t, platform::UsbInterfaceDescriptor*) {
  return NotSupported();
}

bool FakeWinUsbInterface::QueryPipe(uint8_t, uint8_t,
                                    platform::PipeInformation*) {
  return NotSupported();
}

// Returns false even for an accepted read; ERROR_IO_PENDING is what tells the caller that it was
// queued. A refused read leaves the record untouched and does not count as a start.
bool FakeWinUsbInterface::ReadPipe(uint8_t, uint8_t* buffer, uint32_t length,
                                   uint32_t*, platform::Overlapped* overlapped) {
  if (overlapped == nullptr) return NotSupported();
  std::lock_guard<std::mutex> lock(mutex_);
  if (unplugged_ || refuse_starts_) {
    ++refused_;
    platform::SetLastError(unplugged_ ? platform::ERROR_DEVICE_NOT_CONNECTED
                                      : platform::ERROR_GEN_FAILURE);
    return false;
  }
  // Marked pending before it joins the queue, so this store cannot overwrite a completion status.
  overlapped->Internal.store(platform::STATUS_PENDING,
                             std::memory_order_relaxed);
  pending_.push_back({buffer, length, overlapped, overlapped->hEvent});
  ++starts_;
  // The queue was empty before this push, so the front entry is this read. The caller still sees a
  // pending start and learns of the failure when collecting.
  if (fail_every_read_) {
    CompleteLocked(0, platform::STATUS_UNSUCCESSFUL);
    platform::SetLastError(platform::ERROR_IO_PENDING);
    return false;
  }
  // One wake-up for the producer per batch of starts, not one per start.
  if (producer_waiting_) {
    producer_waiting_ = false;
    producer_wake_.notify_one();
  }
  changed_.notify_all();
  platform::SetLastError(platform::ERROR_IO_PENDING);
  return false;
}

bool FakeWinUsbInterface::WritePipe(uint8_t, const uint8_t*, uint32_t,
                                    uint32_t*) {
  return NotSupported();
}

bool FakeWinUsbInterface::AbortPipe(uint8_t) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++aborts_;
  if (abort_delay_ms_ > 0) {
    const int delay = abort_delay_ms_;
    // An earlier canceller needs mutex_ to finish, so the lock is released before joining it. The
    // join is required because assigning over a joinable std::thread terminates the program.
    lock.unlock();
    if (canceller_.joinable()) canceller_.join();
    // The call returns at once, and the reads cancelled are those queued when the delay ends.
    canceller_ = std::thread([this, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::lock_guard<std::mutex> cancel_lock(mutex_);
      while (!pending_.empty()) CompleteLocked(0, platform::STATUS_CANCELLED);
    });
    return true;
  }
  while (!pending_.empty()) CompleteLocked(0, platform::STATUS_CANCELLED);
  return true;
}

bool FakeWinUsbInterface::ResetPipe(uint8_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++resets_;
  return true;
}

bool FakeWinUsbInterface::FlushPipe(uint8_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++flushes_;
  return true;
}

bool FakeWinUsbInterface::GetOverlappedResult(platform::Overlapped* overlapped,
                                              uint32_t* transferred,
                                              bool wait) {
  int stall = 0;
  if (!wait) {
    ++collections_;
    // The exchange takes the stall and clears it in one step, so just one polling collection
    // sleeps. The sleep holds no lock, so starts and completions carry on meanwhile.
    stall = stall_ms_.exchange(0);
  }
  if (stall > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    stall_finished_ = true;
  }
  if (wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Finish runs under mutex_ and is followed by a notify, so a completion cannot slip between
    // this check and the sleep. There is no timeout.
    changed_.wait(lock, [&] {
      return overlapped->Internal.load(std::memory_order_acquire) !=
             platform::STATUS_PENDING;
    });
  }
  // Pairs with the release store in Finish: once a final status is seen, the byte count and the
  // buffer contents are visible too.
  const uint32_t status = overlapped->Internal.load(std::memory_order_acquire);
  switch (status) {
    case platform::STATUS_PENDING:
      platform::SetLastError(platform::ERROR_IO_INCOMPLETE);
      return false;
    case platform::STATUS_SUCCESS:
      *transferred = overlapped->InternalHigh.load(std::memory_order_relaxed);
      return true;
    case platform::STATUS_CANCELLED:
      platform::SetLastError(platform::ERROR_OPERATION_ABORTED);
      return false;
    case kStatusDeviceGone:
      platform::SetLastError(platform::ERROR_DEVICE_NOT_CONNECTED);
      return false;
    default:
      platform::SetLastError(platform::ERROR_GEN_FAILURE);
      return false;
  }
}

// The caller must hold mutex_ and have checked that the queue is not empty. Failures and
// cancellations pass a count of 0, so they do not move the stream position and the next successful
// read continues without a gap.
void FakeWinUsbInterface::CompleteLocked(uint32_t count, uint32_t status) {
  PendingRead read = pending_.front();
  pending_.pop_front();
  count = std::min(count, read.length);
  if (status == platform::STATUS_CANCELLED) ++cancelled_;
  FillPattern(read.buffer, count, produced_);
  produced_ += count;
  Finish(read, count, status);
  changed_.notify_all();
}

void FakeWinUsbInterface::Finish(const PendingRead& read, uint32_t count,
                                 uint32_t status) {
  // The count goes first, the status publishes it, and the event comes last, so a thread woken by
  // the event finds the final result. The event comes from the queue entry because the record may
  // be reused once its status has changed.
  read.record->InternalHigh.store(count, std::memory_order_relaxed);
  read.record->Internal.store(status, std::memory_order_release);
  read.event->Set();
}

void FakeWinUsbInterface::ProducerLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<PendingRead> batch;
  // The pace's reference: bytes produced and the time since the last idle.
  Clock::time_point paced_since = Clock::now();
  uint64_t paced_from = produced_;
  while (producing_) {
    if (pending_.empty() || producer_held_) {
      // The flag is set again before every sleep: a start may have woken
      // this thread (clearing it) for a read that an abort then took away.
      while (producing_ && (pending_.empty() || producer_held_)) {
        producer_waiting_ = true;
        producer_wake_.wait(lock);
      }
      producer_waiting_ = false;
      // Pacing restarts after an idle or held spell, so that time does not build up into a burst.
      paced_since = Clock::now();
      paced_from = produced_;
    }
    if (!producing_) break;
    // The oldest pending reads leave the queue (so an abort no longer sees
    // them) with their place in the stream, as a host controller works
    // through its queue: all of them, or as many as the pace allows by now.
    size_t take = pending_.size();
    if (pace_ > 0) {
      const double seconds =
          std::chrono::duration<double>(Clock::now() - paced_since).count();
      const uint64_t due = static_cast<uint64_t>(seconds * double(pace_));
      // At 1,000,000 bytes per second, 10 ms after the reference, 10000 bytes are due. If 4096
      // were produced since, 5904 are owed: one 4096-byte read is taken and 1808 stay owed. The
      // comparison keeps the unsigned subtraction from wrapping when production is ahead.
      uint64_t owed = due > produced_ - paced_from ? due - (produced_ - paced_from) : 0;
      take = 0;
      while (take < pending_.size() && pending_[take].length <= owed)
        owed -= pending_[take++].length;
      if (take == 0) {
        // Reads are completed whole, so the thread sleeps until the front one is covered: 4096 -
        // 1808 = 2288 missing bytes give 2288 microseconds at that rate. The 50 microsecond
        // minimum prevents near-busy looping.
        const uint64_t missing = pending_.front().length - owed;
        const auto wait = std::chrono::microseconds(
            std::max<uint64_t>(missing * 1000000 / pace_, 50));
        lock.unlock();
        std::this_thread::sleep_for(wait);
        lock.lock();
        // The queue and the flags may have changed during the unlocked sleep, so everything is
        // checked again.
        continue;
      }
    }
    batch.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    const uint64_t first = produced_;
    // The stream range is claimed before unlocking, so a completion made by another thread during
    // the fill gets the bytes after this batch. BytesProduced can therefore briefly include bytes
    // not yet written.
    for (const PendingRead& read : batch) produced_ += read.length;
    lock.unlock();
    // Filled outside the lock; completed in order under it, so a waiting
    // collection returns only once the event has been set.
    uint64_t offset = first;
    for (const PendingRead& read : batch) {
      FillPattern(read.buffer, read.length, offset);
      offset += read.length;
    }
    lock.lock();
    for (const PendingRead& read : batch)
      Finish(read, read.length, platform::STATUS_SUCCESS);
    changed_.notify_all();
  }
}

}  // namespace winusb_test
