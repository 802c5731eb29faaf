#include "winusb/pipe_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/last_error.h"
#include "winusb/pipe_reader.h"

PipeBuffer::PipeBuffer() = default;

PipeBuffer::~PipeBuffer() {
  EndReader();
  CancelReadsInFlight();
  ReleaseStorage();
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
  if (!AllocateSlots()) {
    ReleaseStorage();
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  active_interface_ = interface_handle;

  // 4. Every slot's read in flight, in slot order.
  RestartFreedSlots();

  // 5. The reader collects from here on.
  try {
    reader = std::make_unique<PipeReader>(true, this);
    reader->Start();
  } catch (const std::exception&) {
    reader.reset();
    CancelReadsInFlight();
    ReleaseStorage();
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  return 0;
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
    ring.read_pos.store(pos, std::memory_order_release);
    const bool slot_freed = !RingIndex::SameLap(pos, start) ||
                            RingIndex::Offset(pos) / size !=
                                RingIndex::Offset(start) / size;
    if (slot_freed) space_freed_.Set();
  }
  return copied;
}

int32_t PipeBuffer::PacketAlignedSize(int32_t requested) const {
  if (max_packet_size == 0 || requested % max_packet_size == 0)
    return requested;
  if (requested < max_packet_size) return max_packet_size;
  return requested / max_packet_size * max_packet_size;
}

bool PipeBuffer::AllocateSlots() {
  try {
    data = std::make_unique<uint8_t[]>(ring.capacity);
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
    if (!StartRead(slot)) break;  // tried again on the reader's next pass
    ++in_flight_;
  }
}

int32_t PipeBuffer::OccupiedSlots() const {
  const uint32_t write = ring.write_pos.load(std::memory_order_relaxed);
  const uint32_t read = ring.read_pos.load(std::memory_order_acquire);
  const uint64_t span = ring.Span(write, read);
  const uint64_t size = static_cast<uint64_t>(transfer_size);
  return static_cast<int32_t>((span + size - 1) / size);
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
