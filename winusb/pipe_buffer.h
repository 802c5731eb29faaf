// PipeBuffer: streaming of one bulk IN pipe into a byte ring, the emulation
// of a driver that keeps reading a pipe while its caller collects the bytes.
// Several overlapped reads are kept in flight, each landing in its own slot of
// the ring storage; a reader thread (PipeReader) collects them in order and
// publishes the bytes; the owner's thread drains the ring.
//
// Guarantees:
// - A slot's read is (re)started only when the consumer holds no unread
//   bytes of that slot, so no read ever lands in bytes waiting to be taken or
//   being copied out. A completion that leaves every slot full of unread
//   bytes leaves the pipe without a read in flight; that is reported through
//   `overflow`, which stays set until the next start.
// - Bytes are delivered in the order the device sent them. A read that
//   fails or is cancelled delivers nothing; the reads behind it are
//   cancelled too and every one of them is started again, in slot order, on
//   the reader's next pass (at most one wait later), so the stream goes on
//   after an abort of the pipe or a failed transfer.
// - Possible loss is always reported through `overflow`: a full ring, a read
//   that failed other than by cancellation, a read that could not be started
//   (a device that is gone reports it so).
// - A read that returns fewer bytes than asked leaves a gap at the end of its
//   slot; the gap is never delivered or counted.
// - Stop and destruction return only after the reader has ended and every
//   read in flight has completed or been cancelled and collected.
//
// Cost: the reader collects every completed read in one pass and publishes
// them together; the reader and the consumer wake each other (a kernel
// wake-up) only when the other one sleeps. While the device streams, the
// reader sleeps until a read several transfers ahead is done, the number
// chosen from the time a transfer has been taking, so it wakes about once
// per batch of transfers, not per transfer (see kMaxBatchWaitMs). The ring
// storage starts on a page boundary and every slot on a multiple of the
// transfer size from it, so a read lands, and the consumer copies from, a
// place that memcpy moves at full speed when the destination is aligned
// alike.
//
// All public operations are for the owner's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/event.h"
#include "platform/generic_usb.h"
#include "platform/thread.h"
#include "usb/kv_export.h"
#include "winusb/ring_index.h"

class PipeReader;

class KVUSB_API PipeBuffer {
 public:
  // Wait of one reader pass for a completion (or for free space), in real
  // milliseconds; the reader notices a stop within this time. Also the
  // pause after a failed read before it is started again, so a device that
  // has gone costs no processor time.
  static constexpr uint32_t kReaderWaitMs = 50;
  // Longest wait of the reader for a batch of completions, in real
  // milliseconds: the most a completed read may wait to be published while
  // later reads are still in flight. The reader waits for the read that
  // many transfers ahead that, at the pace measured so far, it completes in
  // about half this time (at most half the reads in flight); the wait ends
  // at twice that time plus a millisecond (so at most this long) when the
  // device slows down. At a high-speed bus's pace (53 MB/s) that is three
  // 64 KiB transfers per wake-up, or dozens of 512-byte ones.
  static constexpr uint32_t kMaxBatchWaitMs = 8;
  // Alignment of the ring storage: a page.
  static constexpr size_t kStorageAlignment = 4096;
  // How long a stop waits for the reader before it keeps waiting anyway.
  static constexpr uint32_t kStopWaitMs = 2000;
  static constexpr int32_t kMinSlots = 2;

  PipeBuffer();
  ~PipeBuffer();
  PipeBuffer(const PipeBuffer&) = delete;
  PipeBuffer& operator=(const PipeBuffer&) = delete;

  // Starts streaming `pipe_id` with reads of `transfer_size` bytes (rounded
  // to whole packets) and a ring of about `buffer_size` bytes (at least two
  // reads). 0, or -1 when already streaming, for a transfer size that is not
  // positive, a ring too large to address, or when the storage or the reader
  // thread cannot be had (then with the last error set, every read started
  // cancelled and collected, and everything released).
  int StartStreaming(uint8_t pipe_id, int32_t transfer_size,
                     int32_t buffer_size);
  // Ends the reader, cancels and collects the reads, clears the pipe and
  // releases the storage. Always 0.
  int StopStreaming();
  // 1 while the ring storage is allocated, else 0.
  int StopPending() const;
  // Bytes waiting to be read. Hands slots with nothing left to take back
  // to the reader, like ReadBuffer (so it is the consumer's, not const).
  int CurrentDataCount();
  // Copies up to `length` waiting bytes to `destination`; the count copied.
  int ReadBuffer(uint8_t* destination, int32_t length);
  // Sleeps until at least `min_bytes` of the ring are filled (or every
  // slot, when that is fewer) or `timeout_ms` real milliseconds have passed,
  // without using the processor meanwhile; then CurrentDataCount(). A short
  // read's gap counts as filled here, so the count may be below
  // `min_bytes`. 0 at once when not streaming.
  int WaitForData(int32_t min_bytes, uint32_t timeout_ms);

  // Test seam: starts the reader thread in place of platform::Thread::Start,
  // so a test can make thread creation fail; null restores the default.
  using ThreadStarter = bool (*)(platform::Thread& thread);
  static void SetThreadStarterForTesting(ThreadStarter starter);

  // Set by the owner when the pipe is mapped (not owned).
  platform::WinUsbInterface* interface_handle = nullptr;
  // Endpoint address being streamed; 0 until the first start.
  uint8_t pipe_id = 0;
  // The pipe's maximum packet size; set by the owner when the pipe is mapped.
  uint16_t max_packet_size = 0;
  RingIndex ring;
  // Frees storage allocated with kStorageAlignment.
  struct AlignedDelete {
    void operator()(uint8_t* storage) const;
  };
  // Ring storage: slot_count slots of transfer_size bytes from a page
  // boundary; null while idle.
  std::unique_ptr<uint8_t[], AlignedDelete> data;
  std::unique_ptr<platform::Overlapped[]> overlapped;
  std::unique_ptr<platform::Event[]> events;
  int32_t slot_count = 0;
  // Slot whose completion the reader collects next (reader's while
  // streaming).
  int32_t next_slot = 0;
  // 1 once bytes may have been lost (see above); cleared by start.
  std::atomic<int32_t> overflow{0};
  int32_t transfer_size = 0;
  std::unique_ptr<PipeReader> reader;

 private:
  friend class PipeReader;

  // Transfer size rounded to whole packets of max_packet_size.
  int32_t PacketAlignedSize(int32_t requested) const;
  bool AllocateSlots();
  // Starts the reader thread; false (last error set) when it cannot run.
  bool StartReader();
  // Undoes a start whose reader could not run; keeps the last error.
  void AbandonStart();
  // Copies up to `length` waiting bytes to `destination` and moves the read
  // position past them and past any slot space with nothing left to take
  // (with `length` 0: only the latter). The count copied.
  uint32_t Take(uint8_t* destination, uint32_t length);
  // Ring bytes between the read and the write position (gaps included).
  uint32_t FilledSpan() const;
  // True when every slot holds bytes not yet taken, for a filled `span`.
  bool FullAt(uint32_t span) const;
  // True when a consumer waiting for `wanted` bytes should stop waiting.
  bool Satisfies(uint32_t span, uint32_t wanted) const;
  void PrepareRecord(int32_t slot);
  // Starts the read of `slot`; false (last error set) when it did not start.
  bool StartRead(int32_t slot);
  // Starts the reads of held slots whose bytes the consumer has taken, in
  // slot order, stopping at the first read that does not start (reported
  // as possible loss, tried again on the next pass).
  void RestartFreedSlots();
  // Slots whose bytes the consumer has not fully taken (as seen now).
  int32_t OccupiedSlots() const;
  // Aborts the pipe and waits for every read in flight to be collected.
  void CancelReadsInFlight();
  void ClearPipe();
  void EndReader();
  void ReleaseStorage();
  // Reader side: publishes `write` as the new write position, reports a
  // ring left without room, and wakes the consumer if it sleeps for it.
  void Publish(uint32_t write);
  // Reader side: records a read that failed (or did not start) with
  // `error`; anything but a cancellation means bytes may be lost.
  void NoteFailedRead(uint32_t error);

  // Bytes that arrived in each slot by its last completion. Written by the
  // reader before the write position that covers the slot; read by the
  // consumer after it.
  std::unique_ptr<uint32_t[]> slot_bytes_;
  // Reads in flight: slots next_slot .. next_slot + in_flight_ - 1. The other
  // slots are held: completed (or never started) and not yet restarted.
  // The reader's while it runs, the owner's otherwise.
  int32_t in_flight_ = 0;
  // The interface the current stream's reads run on (interface_handle at
  // start); the owner may remap the pipe meanwhile without touching it.
  platform::WinUsbInterface* active_interface_ = nullptr;

  // Who sleeps for whom. Each side announces its sleep in a flag, looks
  // again, and only then waits; the other side sets the event only when it
  // sees the flag (sequentially consistent on both sides, so one of the two
  // always sees the other's change).
  //
  // The reader sleeps for space when no read can be started.
  std::atomic<bool> reader_wants_space_{false};
  platform::Event space_freed_;
  // The consumer sleeps in WaitForData for this many filled ring bytes;
  // 0 while it does not sleep.
  std::atomic<uint32_t> consumer_wants_{0};
  platform::Event data_ready_;
};
