#include "fuzz/winusb_commands_harness.h"

#include <cstring>

#include "fuzz/check.h"
#include "fuzz/driver_codes.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "winusb/kv_winusb.h"

namespace kvfuzz::winusb_commands {

namespace {

constexpr char kDevice[] = "a";
// Offsets of the start record's sizes.
constexpr std::size_t kTransferSizeAt = 4;
constexpr std::size_t kBufferSizeAt = 12;
constexpr int32_t kMaxTransferSize = 0x10000;
constexpr int32_t kMaxSlots = 32;
constexpr uint16_t kMaxIdleMs = 2000;

int32_t Bound(int32_t value, int32_t max) { return value > max ? value % max + 1 : value; }

// The streaming buffer is as large as its caller asks (up to 2 GiB, with one
// read in flight per slot): the caller's choice, not something a device
// sends. The harness keeps the sizes it asks for within what fuzzing can
// afford; zero, negative and small sizes pass unchanged.
void BoundStreamSizes(uint8_t* record) {
  int32_t transfer = 0, buffer = 0;
  std::memcpy(&transfer, record + kTransferSizeAt, sizeof transfer);
  std::memcpy(&buffer, record + kBufferSizeAt, sizeof buffer);
  transfer = Bound(transfer, kMaxTransferSize);
  buffer = Bound(buffer, kMaxSlots * (transfer > 0 ? transfer : 1));
  std::memcpy(record + kTransferSizeAt, &transfer, sizeof transfer);
  std::memcpy(record + kBufferSizeAt, &buffer, sizeof buffer);
}

void Command(Tape& tape, KVWinUSB& connection) {
  const uint32_t code = DriverCode(tape);
  CommandBuffers buffers;
  buffers.Read(tape, kMaxOut);
  if (code == IOCTL_KVUSB_START_STREAMING && buffers.in_length() >= sizeof(_STREAM_START_CONTROL)) {
    BoundStreamSizes(buffers.in());
  }
  uint32_t returned = 0;
  const int result = connection.SendUSBCommand(
      code, buffers.in(), buffers.in_length(), buffers.out(), buffers.out_length(),
      buffers.returned_null() ? nullptr : &returned, nullptr);
  KVFUZZ_CHECK(result == 0 || result == -1, "a command result other than 0 or -1");
  if (result != 0) {
    KVFUZZ_CHECK(buffers.OutUntouchedFrom(0), "a failed command wrote its output buffer");
    return;
  }
  if (buffers.returned_null()) return;
  KVFUZZ_CHECK(returned <= buffers.out_length(), "returned count beyond the output buffer");
  KVFUZZ_CHECK(buffers.OutUntouchedFrom(returned), "output written beyond the returned count");
}

}  // namespace

void Run(Tape& tape) {
  sim::SimEnvironment env;
  sim::DeviceConfig config;
  config.name = kDevice;
  config.max_packet_size = tape.U16(512);
  config.iso_alt_setting = (tape.U8() & 1) == 0;
  env.PlugDevice(config).SetInContinuous(true);
  const AnsiString path = platform::Narrow(env.bus.PathOf(kDevice));

  KVWinUSB connection;  // closed (readers ended) before the bus goes
  connection.DoOpenDevice(path);
  for (int n = 0; n < kMaxOps; ++n) {
    switch (tape.U8() % kOpCount) {
      case kEnd:
        return;
      case kCommand:
        Command(tape, connection);
        break;
      case kReopen:
        connection.DoCloseDriver();
        connection.DoOpenDevice(path);
        break;
      case kUnplug:
        env.bus.Unplug(kDevice);
        break;
      case kPlug:
        env.bus.Plug(kDevice);
        break;
      case kIdle:
        env.clock.Advance(tape.U16() % (kMaxIdleMs + 1));
        break;
    }
  }
}

}  // namespace kvfuzz::winusb_commands
