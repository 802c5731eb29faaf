// The simulated legacy driver (see fuzz/legacy_driver_model_harness.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/legacy_driver_model_harness.h"
#include "fuzz/tape.h"

// A new tape per input starts at its first byte; returning 0 lets libFuzzer keep the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kvfuzz::Tape tape(data, size);
  kvfuzz::legacy_driver_model::Run(tape);
  return 0;
}
