#include "winusb/pipe_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/last_error.h"
#include "winusb/last_error_keeper.h"
#include "winusb/pipe_reader.h"

namespace {
std::atomic<PipeBuffer::ThreadStarter> g_thread_starter{nullptr};
}  // namespace

PipeBuffer::PipeBuffer() = default;

PipeBuffer::~PipeBuffer() {
  EndReader();
  CancelReadsInFlight();
  ReleaseStorage();
}

void PipeBuffer::SetThreadStarterForTesting(ThreadStarter starter) {
  g_thread_starter.store(starter);
}

int PipeBuffer::StartStreaming(uint8_t pipe, int32_t requested_transfer,
                               int32_t buffer_size) {
  if (data != nullptr) return -1;
  if (requested_transfer <= 0 || interface_handle == nullptr) return -1;

  // 1. Sizes first, so a refused start changes nothing.
  const int32_t size = PacketAlignedSize(requested_transfer);
  const int32_t slots = std::max(buffer_size / size, kMinSlots);
  const uint64_t capacity = static_cast<uint64_t>(size) * slots;
  if (capacity > RingIndex::kMaxCapacity) return -1;

  // 2. A clean pipe and a clear loss report.
  pipe_id = pipe;
  ClearPipe();
  overflow.store(0, std::memory_order_relaxed);

  // 3. The ring and one record and event per slot.
  transfer_size = size;
  slot_count = slots;
  next_slot = 0;
  in_flight_ = 0;
  ring.capacity = static_cast<uint32_t>(capacity);
  ring.Reset();
  reader_wants_space_.store(false, std::memory_order_relaxed);
  consumer_wants_.store(0, std::memory_order_relaxed);
  if (!AllocateSlots()) {
    ReleaseStorage();
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  active_interface_ = interface_handle;

  // 4. Every slot's read in flight, in slot order.
  RestartFreedSlots();

  // 5. The reader collects from here on.
  if (!StartReader()) {
    AbandonStart();
    return -1;
  }
  return 0;
}

bool PipeBuffer::StartReader() {
  std::unique_ptr<PipeReader> created;
  try {
    created = std::make_unique<PipeReader>(true, this);
  } catch (const std::bad_alloc&) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  const ThreadStarter starter = g_thread_starter.load();
  const bool started = starter != nullptr ? starter(*created) : created->Start();
  if (!started) {
    LastErrorKeeper keep;
    created.reset();  // never ran: ends at once
    return false;
  }
  reader = std::move(created);
  return true;
}

void PipeBuffer::AbandonStart() {
  LastErrorKeeper keep;
  CancelReadsInFlight();
  ring.Reset();
  ReleaseStorage();
}

int PipeBuffer::StopStreaming() {
  EndReader();
  CancelReadsInFlight();
  if (pipe_id != 0 && interface_handle != nullptr) ClearPipe();
  ring.Reset();
  ReleaseStorage();
  return 0;
}

int PipeBuffer::StopPending() const { return data != nullptr ? 1 : 0; }

int PipeBuffer::CurrentDataCount() {
  if (data == nullptr) return 0;
  // Slots with nothing left to take (a read that brought no bytes, the gap
  // after a short one) go back to the reader here as well: a consumer that
  // reads only once the count is above 0 would otherwise face a ring of
  // empty slots with no read in flight, for good.
  Take(nullptr, 0);
  const uint32_t write = ring.write_pos.load(std::memory_order_acquire);
  uint32_t pos = ring.read_pos.load(std::memory_order_relaxed);
  // The write position always sits on a slot boundary, so the span walks
  // whole slots after the first, partly read one.
  uint32_t span = ring.Span(write, pos);
  const uint32_t size = static_cast<uint32_t>(transfer_size);
  uint64_t waiting = 0;
  while (span > 0) {
    const uint32_t offset = RingIndex::Offset(pos);
    const uint32_t slot = offset / size;
    const uint32_t in_slot = offset - slot * size;
    const uint32_t filled = slot_bytes_[slot];
    if (filled > in_slot) waiting += filled - in_slot;
    const uint32_t step = size - in_slot;
    pos = ring.Advance(pos, step);
    span -= step;
  }
  return static_cast<int>(waiting);
}

int PipeBuffer::ReadBuffer(uint8_t* destination, int32_t length) {
  if (reader == nullptr || destination == nullptr || length <= 0) return 0;
  return static_cast<int>(Take(destination, static_cast<uint32_t>(length)));
}

int PipeBuffer::WaitForData(int32_t min_bytes, uint32_t timeout_ms) {
  if (reader == nullptr) return 0;
  const uint32_t wanted = static_cast<uint32_t>(
      std::clamp<int64_t>(min_bytes, 1, static_cast<int64_t>(ring.capacity)));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Empty slots go back to the reader first: they cannot satisfy the
    // wait, and the reader may need them to bring what is wanted.
    Take(nullptr, 0);
    if (Satisfies(FilledSpan(), wanted)) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    data_ready_.Reset();
    consumer_wants_.store(wanted, std::memory_order_seq_cst);
    // Looked at again after announcing the sleep: a publication the reader
    // made before it could see the announcement is seen here.
    if (!Satisfies(FilledSpan(), wanted)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      data_ready_.Wait(static_cast<uint32_t>(left.count()));
    }
    consumer_wants_.store(0, std::memory_order_relaxed);
  }
  return CurrentDataCount();
}

bool PipeBuffer::Satisfies(uint32_t span, uint32_t wanted) const {
  // A full ring can take no more: with part of a slot already taken, its
  // span stays below the capacity.
  return span >= wanted || FullAt(span);
}

bool PipeBuffer::FullAt(uint32_t span) const {
  const uint64_t size = static_cast<uint64_t>(transfer_size);
  return (span + size - 1) / size == static_cast<uint64_t>(slot_count);
}

uint32_t PipeBuffer::FilledSpan() const {
  return ring.Span(ring.write_pos.load(std::memory_order_seq_cst),
                   ring.read_pos.load(std::memory_order_relaxed));
}

uint32_t PipeBuffer::Take(uint8_t* destination, uint32_t length) {
  const uint32_t write = ring.write_pos.load(std::memory_order_acquire);
  const uint32_t start = ring.read_pos.load(std::memory_order_relaxed);
  const uint32_t size = static_cast<uint32_t>(transfer_size);
  uint32_t pos = start;
  uint32_t remaining = length;
  uint32_t copied = 0;
  // Copies the bytes that arrived, slot by slot; the gap a short read left
  // at the end of its slot is stepped over, also after the last byte wanted,
  // so an emptied slot is handed back to the reader at once.
  while (!RingIndex::IsEmpty(write, pos)) {
    const uint32_t offset = RingIndex::Offset(pos);
    const uint32_t slot = offset / size;
    const uint32_t in_slot = offset - slot * size;
    const uint32_t filled = slot_bytes_[slot];
    if (in_slot >= filled) {
      pos = ring.Advance(pos, size - in_slot);
      continue;
    }
    if (remaining == 0) break;
    const uint32_t piece = std::min(filled - in_slot, remaining);
    std::memcpy(destination + copied, data.get() + offset, piece);
    pos = ring.Advance(pos, piece);
    copied += piece;
    remaining -= piece;
  }
  if (pos != start) {
    const bool slot_freed = !RingIndex::SameLap(pos, start) ||
                            RingIndex::Offset(pos) / size !=
                                RingIndex::Offset(start) / size;
    if (!slot_freed) {
      ring.read_pos.store(pos, std::memory_order_release);
    } else {
      // The reader is woken only when it sleeps for space; while it has
      // reads in flight it restarts freed slots at its next completion.
      ring.read_pos.store(pos, std::memory_order_seq_cst);
      if (reader_wants_space_.load(std::memory_order_seq_cst)) space_freed_.Set();
    }
  }
  return copied;
}

void PipeBuffer::AlignedDelete::operator()(uint8_t* storage) const {
  ::operator delete[](storage, std::align_val_t{kStorageAlignment});
}

int32_t PipeBuffer::PacketAlignedSize(int32_t requested) const {
  if (max_packet_size == 0 || requested % max_packet_size == 0)
    return requested;
  if (requested < max_packet_size) return max_packet_size;
  return requested / max_packet_size * max_packet_size;
}

bool PipeBuffer::AllocateSlots() {
  try {
    data.reset(static_cast<uint8_t*>(
        ::operator new[](ring.capacity, std::align_val_t{kStorageAlignment})));
    overlapped = std::make_unique<platform::Overlapped[]>(slot_count);
    events = std::make_unique<platform::Event[]>(slot_count);
    slot_bytes_ = std::make_unique<uint32_t[]>(slot_count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int32_t slot = 0; slot < slot_count; ++slot) PrepareRecord(slot);
  return true;
}

void PipeBuffer::PrepareRecord(int32_t slot) {
  platform::Overlapped& record = overlapped[slot];
  events[slot].Reset();
  record.Clear();
  record.hEvent = &events[slot];
  record.Internal.store(platform::STATUS_PENDING, std::memory_order_relaxed);
}

bool PipeBuffer::StartRead(int32_t slot) {
  PrepareRecord(slot);
  const uint32_t size = static_cast<uint32_t>(transfer_size);
  uint8_t* landing = data.get() + static_cast<size_t>(slot) * size;
  if (active_interface_->ReadPipe(pipe_id, landing, size, nullptr,
                                  &overlapped[slot]))
    return true;  // completed at once; its event is set
  return platform::GetLastError() == platform::ERROR_IO_PENDING;
}

void PipeBuffer::RestartFreedSlots() {
  const int32_t held = slot_count - in_flight_;
  if (held == 0) return;
  // Held slots in completion order; the consumer empties the oldest first,
  // so the first (held - occupied) of them are free.
  for (int32_t free = held - OccupiedSlots(); free > 0; --free) {
    const int32_t slot = (next_slot + in_flight_) % slot_count;
    if (!StartRead(slot)) {
      // Tried again on the next pass; meanwhile the pipe may drop data.
      NoteFailedRead(platform::GetLastError());
      break;
    }
    ++in_flight_;
  }
}

int32_t PipeBuffer::OccupiedSlots() const {
  const uint32_t write = ring.write_pos.load(std::memory_order_relaxed);
  const uint32_t read = ring.read_pos.load(std::memory_order_seq_cst);
  const uint64_t span = ring.Span(write, read);
  const uint64_t size = static_cast<uint64_t>(transfer_size);
  return static_cast<int32_t>((span + size - 1) / size);
}

void PipeBuffer::Publish(uint32_t write) {
  ring.write_pos.store(write, std::memory_order_seq_cst);
  const uint32_t read = ring.read_pos.load(std::memory_order_acquire);
  const uint32_t span = ring.Span(write, read);
  // Every slot now holds bytes the consumer has not taken: no read can run
  // until it does, and what the device sends meanwhile is not received.
  if (FullAt(span)) overflow.store(1, std::memory_order_relaxed);
  const uint32_t wanted = consumer_wants_.load(std::memory_order_seq_cst);
  if (wanted != 0 && Satisfies(span, wanted)) data_ready_.Set();
}

void PipeBuffer::NoteFailedRead(uint32_t error) {
  // A cancellation is the owner's own abort (or a stop); the owner knows.
  if (error != platform::ERROR_OPERATION_ABORTED)
    overflow.store(1, std::memory_order_relaxed);
}

void PipeBuffer::CancelReadsInFlight() {
  if (in_flight_ == 0) return;
  active_interface_->AbortPipe(pipe_id);
  for (int32_t k = 0; k < in_flight_; ++k) {
    const int32_t slot = (next_slot + k) % slot_count;
    uint32_t ignored = 0;
    active_interface_->GetOverlappedResult(&overlapped[slot], &ignored, true);
  }
  in_flight_ = 0;
}

void PipeBuffer::ClearPipe() {
  interface_handle->AbortPipe(pipe_id);
  interface_handle->FlushPipe(pipe_id);
  interface_handle->ResetPipe(pipe_id);
}

void PipeBuffer::EndReader() {
  if (reader == nullptr) return;
  reader->Terminate();
  // A reader that does not end in time is still waited for: its reads land
  // in the storage released below.
  if (!reader->WaitFor(kStopWaitMs)) reader->Join();
  reader.reset();
}

void PipeBuffer::ReleaseStorage() {
  events.reset();
  overlapped.reset();
  data.reset();
  slot_bytes_.reset();
  active_interface_ = nullptr;
}
