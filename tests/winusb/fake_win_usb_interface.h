// A generic USB interface whose bulk IN pipe the test drives by hand: every
// overlapped read stays pending until the test completes it (with the next
// bytes of the stream pattern, short, failed) or a producer thread completes
// reads as fast as they are started. Thread-safe: the reader thread, the
// owner's thread and the test's "device" side all call in.
//
// The stream pattern: byte k of the stream is k mod 251, so lost, repeated
// or reordered bytes show.
//
// Synchronous operations other than the pipe controls fail with
// ERROR_NOT_SUPPORTED; tests of those use the mock beside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/generic_usb.h"

namespace winusb_test {

// The stream pattern's byte at stream offset `k`.
inline uint8_t PatternByte(uint64_t k) { return static_cast<uint8_t>(k % 251); }
// Writes `count` pattern bytes starting at stream offset `stream_offset`.
void FillPattern(uint8_t* destination, uint32_t count, uint64_t stream_offset);

class FakeWinUsbInterface : public platform::WinUsbInterface {
 public:
  // Real-time limit of the test-side waits; a hang fails the test instead.
  static constexpr int kWaitMs = 5000;

  FakeWinUsbInterface() = default;
  ~FakeWinUsbInterface() override;

  // ---- test side ---------------------------------------------------------
  // Waits until at least `count` reads are pending. False on time-out.
  bool WaitForPending(size_t count);
  // Waits until the number of started reads reaches `count`.
  bool WaitForStarts(uint64_t count);
  size_t PendingCount() const;
  // Completes the oldest pending read with the next `count` stream bytes
  // (at most its length). False when none is pending.
  bool CompleteNext(uint32_t count);
  // Completes the oldest pending read as failed.
  bool FailNext();
  // Landing addresses of the pending reads, oldest first.
  std::vector<const uint8_t*> PendingBuffers() const;
  // While set, overlapped reads do not start (ReadPipe fails at once).
  void RefuseStarts(bool refuse);
  // The device leaves: pending reads complete with a device-gone status and
  // no read starts any more (ERROR_DEVICE_NOT_CONNECTED), as the backends
  // report an unplugged device.
  void Unplug();
  // While set, every read fails as soon as it starts (a halted pipe); reads
  // pending when it is set fail at once.
  void FailEveryRead(bool fail);
  // A thread that completes every read in full, filling it outside the
  // lock, as a device and its host controller would beside the reader: as
  // soon as it is pending, or, with `bytes_per_second`, at that pace (reads
  // complete whole, in bursts when the thread wakes late; no credit builds
  // up while no read is pending, as a device cannot send then).
  void StartProducer(uint64_t bytes_per_second = 0);
  void StopProducer();
  // While held, the producer completes nothing: started reads wait in the
  // pipe, as on a bus that is busy elsewhere. Reads it took before go on.
  void HoldProducer(bool hold);
  // The producer thread's handle while it runs (for measuring its CPU time).
  std::thread::native_handle_type ProducerHandle();
  // AbortPipe returns at once and cancels the pending reads `ms` real
  // milliseconds later from another thread (a slow cancellation).
  void SetAbortDelayMs(int ms);
  // The next no-wait GetOverlappedResult sleeps `ms` real milliseconds
  // first (a reader stuck inside the interface).
  void StallNextCollection(int ms);
  bool StallFinished() const { return stall_finished_.load(); }
  uint64_t BytesProduced() const;
  uint64_t ReadStarts() const;
  // Overlapped reads that did not start (refused or unplugged).
  uint64_t RefusedStarts() const;
  // Reads completed as cancelled by an abort.
  uint64_t Cancellations() const;
  // No-wait GetOverlappedResult calls (the reader's collections).
  uint64_t Collections() const;
  int Aborts() const;
  int Flushes() const;
  int Resets() const;

  // ---- WinUsbInterface ---------------------------------------------------
  bool GetDescriptor(uint8_t type, uint8_t index, uint16_t language_id,
                     uint8_t* buffer, uint32_t length,
                     uint32_t* transferred) override;
  bool ControlTransfer(const platform::UsbSetupPacket& setup, uint8_t* buffer,
                       uint32_t length, uint32_t* transferred) override;
  bool SetCurrentAlternateSetting(uint8_t setting) override;
  bool GetCurrentAlternateSetting(uint8_t* setting) override;
  bool QueryInterfaceSettings(uint8_t alternate_setting,
                              platform::UsbInterfaceDescriptor* d) override;
  bool QueryPipe(uint8_t alternate_setting, uint8_t pipe_index,
                 platform::PipeInformation* info) override;
  bool ReadPipe(uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                uint32_t* transferred, platform::Overlapped* overlapped) override;
  bool WritePipe(uint8_t pipe_id, const uint8_t* buffer, uint32_t length,
                 uint32_t* transferred) override;
  bool AbortPipe(uint8_t pipe_id) override;
  bool ResetPipe(uint8_t pipe_id) override;
  bool FlushPipe(uint8_t pipe_id) override;
  bool GetOverlappedResult(platform::Overlapped* overlapped,
                           uint32_t* transferred, bool wait) override;

 private:
  struct PendingRead {
    uint8_t* buffer;
    uint32_t length;
    platform::Overlapped* record;
    platform::Event* event;
  };
  // Fills and completes the oldest read; the lock is held.
  void CompleteLocked(uint32_t count, uint32_t status);
  // Sets the record's count and status, then its event.
  static void Finish(const PendingRead& read, uint32_t count, uint32_t status);
  void ProducerLoop();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PendingRead> pending_;
  uint64_t produced_ = 0;
  uint64_t starts_ = 0;
  std::atomic<uint64_t> collections_{0};
  bool refuse_starts_ = false;
  bool unplugged_ = false;
  bool fail_every_read_ = false;
  uint64_t refused_ = 0;
  uint64_t cancelled_ = 0;
  int aborts_ = 0;
  int flushes_ = 0;
  int resets_ = 0;
  bool producing_ = false;
  uint64_t pace_ = 0;  // bytes per second; 0: at once
  bool producer_waiting_ = false;
  bool producer_held_ = false;
  std::condition_variable producer_wake_;
  std::thread producer_;
  int abort_delay_ms_ = 0;
  std::thread canceller_;
  std::atomic<int> stall_ms_{0};
  std::atomic<bool> stall_finished_{false};
};

}  // namespace winusb_test
