// Replies a device gives to the USB layer and the update engine (see
// fuzz/usb_replies_harness.h for the input format).
#include <cstddef>
#include <cstdint>

#include "fuzz/tape.h"
#include "fuzz/usb_replies_harness.h"
#include "platform/sim/sim_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Virtual time: the procedures' waits pass without real waiting.
  sim::SimClock clock;
  kvfuzz::Tape tape(data, size);
  kvfuzz::usb_replies::Run(tape, clock, u"\\\\?\\usb#vid_4b56&pid_0003#fuzz#{3f005f44-59a9-4b94-b02c-d4cd4c3884cd}");
  return 0;
}
