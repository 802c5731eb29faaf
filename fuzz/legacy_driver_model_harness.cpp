#include "fuzz/legacy_driver_model_harness.h"

#include <cstring>

#include "fuzz/check.h"
#include "fuzz/driver_codes.h"
#include "sim/firmware_model.h"
#include "sim/legacy_driver_model.h"

namespace kvfuzz::legacy_driver_model {

namespace {

// A blocking bulk read waits (in real time) as long as the caller's time-out
// says when the device has nothing to send. The harness keeps that wait at a
// few milliseconds: long enough to take the waiting path, short enough to
// fuzz with.
constexpr int32_t kMaxReadTimeoutMs = 3;

void SetTimeout(sim::LegacyDriverModel& driver, int32_t ms) {
  uint32_t returned = 0, error = 0;
  driver.Ioctl(IOCTL_KVUSB_SET_TIMEOUT, &ms, sizeof ms, nullptr, 0, &returned, &error);
}

void Ioctl(Tape& tape, sim::LegacyDriverModel& driver) {
  const uint32_t code = DriverCode(tape);
  CommandBuffers buffers;
  buffers.Read(tape, kMaxOut);
  if (code == IOCTL_KVUSB_SET_TIMEOUT && buffers.in_length() >= sizeof(int32_t)) {
    int32_t ms = 0;
    std::memcpy(&ms, buffers.in(), sizeof ms);
    ms = 1 + static_cast<int32_t>(static_cast<uint32_t>(ms) % kMaxReadTimeoutMs);
    std::memcpy(buffers.in(), &ms, sizeof ms);
  }
  uint32_t returned = 0, error = 0;
  const bool ok = driver.Ioctl(code, buffers.in(), buffers.in_length(), buffers.out(),
                               buffers.out_length(),
                               buffers.returned_null() ? nullptr : &returned, &error);
  if (!ok) {
    KVFUZZ_CHECK(error != 0, "a failed call without an error code");
    return;
  }
  KVFUZZ_CHECK(returned <= buffers.out_length(), "returned count beyond the output buffer");
}

}  // namespace

void Run(Tape& tape) {
  sim::DeviceConfig config;
  config.name = "a";
  config.interface_class = sim::InterfaceClass::kLegacy;
  config.max_packet_size = tape.U16(512);
  const uint8_t flags = tape.U8();
  config.iso_alt_setting = (flags & 1) == 0;
  if (flags & 2) config.program_state = sim::ProgramState::kLoader;
  sim::FirmwareModel device(config);
  sim::LegacyDriverModel driver(device);
  SetTimeout(driver, 1);

  for (int n = 0; n < kMaxOps; ++n) {
    switch (tape.U8() % kOpCount) {
      case kEnd:
        return;
      case kIoctl:
        Ioctl(tape, driver);
        break;
      case kProduce:
        device.ProduceIn(tape.U16());
        break;
      case kRestart:
        device.Leave();
        device.Reenumerate();
        break;
      case kPowerOn:
        device.PowerOn();
        break;
    }
  }
}

}  // namespace kvfuzz::legacy_driver_model
