// Device-change messages and their broadcast records (see
// fuzz/device_change_harness.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/device_change_harness.h"
#include "fuzz/tape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kvfuzz::Tape tape(data, size);
  kvfuzz::device_change::Run(tape);
  return 0;
}
