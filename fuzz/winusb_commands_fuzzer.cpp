// The WinUSB command translation (see fuzz/winusb_commands_harness.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/winusb_commands_harness.h"
#include "fuzz/tape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kvfuzz::Tape tape(data, size);
  kvfuzz::winusb_commands::Run(tape);
  return 0;
}
