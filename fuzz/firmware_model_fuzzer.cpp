// The simulated device firmware (see fuzz/firmware_model_harness.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/firmware_model_harness.h"
#include "fuzz/tape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kvfuzz::Tape tape(data, size);
  kvfuzz::firmware_model::Run(tape);
  return 0;
}
