// Positions of a single-producer, single-consumer byte ring. A position holds
// a byte offset below `capacity` in bits 0 to 30 and a lap bit in bit 31, so
// an empty ring (positions equal) and an exactly full ring (same offset,
// other lap) are told apart without a separate count.
#pragma once

#include <atomic>
#include <cstdint>

struct RingIndex {
  static constexpr uint32_t kOffsetMask = 0x7FFFFFFFu;
  static constexpr uint32_t kLapBit = 0x80000000u;
  // Largest ring the offset bits can describe.
  static constexpr uint32_t kMaxCapacity = kOffsetMask;

  // Ring size in bytes; set before the producer starts, constant meanwhile.
  uint32_t capacity = 0;
  // Written by the producer only (release: the bytes it covers are stored
  // before it), read by the consumer (acquire).
  std::atomic<uint32_t> write_pos{0};
  // Written by the consumer only (release: the bytes it passed have been
  // copied out before it), read by the producer (acquire).
  std::atomic<uint32_t> read_pos{0};

  static uint32_t Offset(uint32_t pos) { return pos & kOffsetMask; }
  static bool SameLap(uint32_t a, uint32_t b) {
    return ((a ^ b) & kLapBit) == 0;
  }
  static bool IsEmpty(uint32_t write, uint32_t read) { return write == read; }
  static bool IsFull(uint32_t write, uint32_t read) {
    return write == (read ^ kLapBit);
  }

  // `pos` moved on by `n` bytes (n at most capacity), crossing into the
  // next lap at the end of the storage.
  uint32_t Advance(uint32_t pos, uint32_t n) const {
    uint32_t lap = pos & kLapBit;
    uint32_t offset = Offset(pos) + n;
    if (offset >= capacity) {
      offset -= capacity;
      lap ^= kLapBit;
    }
    return lap | offset;
  }

  // Bytes of storage between `read` and `write` (0 to capacity).
  uint32_t Span(uint32_t write, uint32_t read) const {
    if (SameLap(write, read)) return Offset(write) - Offset(read);
    return capacity - Offset(read) + Offset(write);
  }

  void Reset() {
    write_pos.store(0, std::memory_order_relaxed);
    read_pos.store(0, std::memory_order_relaxed);
  }
};
