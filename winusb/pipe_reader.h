// PipeReader: the thread that collects a PipeBuffer's overlapped reads in
// order, publishes their bytes to the ring and restarts reads into slots the
// consumer has emptied. Owned and destroyed by its pipe buffer.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/thread.h"
#include "usb/kv_export.h"

class PipeBuffer;

class KVUSB_API PipeReader : public platform::Thread {
 public:
  PipeReader(bool create_suspended, PipeBuffer* buffer);
  // Ends the thread (terminate and wait) before the object goes away.
  ~PipeReader() override;

  PipeBuffer* buffer;

 protected:
  void Execute() override;

 private:
  // What one collection round found.
  enum class Collected { kSome, kNone, kFailed };

  // One pass: restart freed slots, then collect every completed read (or
  // wait for the next completion, or for free space when no read is in
  // flight).
  void Pass();
  // Collects the completed reads from next_slot on, in order, and publishes
  // them together. A failed read ends the round: the reads behind it are
  // cancelled, so that all of them start again in slot order.
  Collected CollectCompleted();
  // Sleeps until a batch of reads from next_slot on has completed, or at
  // least the read of next_slot (at most one wait).
  void WaitForCompletion();
  bool IsComplete(int32_t slot) const;
  // Aborts the pipe and waits until every read in flight behind `slot` has
  // completed or been cancelled; true when one of them brought bytes.
  bool SettleAndLookBehind(int32_t slot);
  // Sleeps until the read of `slot` completes; false after `timeout_ms`.
  bool SleepUntilComplete(int32_t slot, uint32_t timeout_ms);
  // Sleeps until the consumer frees a slot (at most one wait).
  void WaitForSpace();
  // After the last pass: cancel and collect reads, zero the positions,
  // clear the pipe.
  void Finish();

  // Records that `collected` reads completed since the last collection, for
  // the pace the batch wait follows.
  void NotePace(int32_t collected);
  // Forgets the time of the last collection (after a pause of the reader's
  // own, which says nothing about the device's pace).
  void ForgetPaceMark() { has_mark_ = false; }

  // Time a transfer has been taking, in nanoseconds (a running average);
  // 0 until measured.
  int64_t transfer_ns_ = 0;
  // When the last collection ended, when has_mark_.
  std::chrono::steady_clock::time_point mark_{};
  bool has_mark_ = false;
};
