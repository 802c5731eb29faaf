// PipeReader: the thread that collects a PipeBuffer's overlapped reads in
// order, publishes their bytes to the ring and restarts reads into slots the
// consumer has emptied. Owned and destroyed by its pipe buffer.
#pragma once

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
  // One pass: restart freed slots, then wait for and collect the next
  // completion (or wait for free space when no read is in flight).
  void Pass();
  // Collects the completed read of next_slot and publishes its bytes; false
  // when the read failed (nothing is published then).
  bool Collect(int32_t slot);
  // After the last pass: cancel and collect reads, zero the positions,
  // clear the pipe.
  void Finish();
};
