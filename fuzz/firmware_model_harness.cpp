/*
 * Builds a simulated device from the head of the input, then plays a bounded list of control
 * requests, bulk transfers and bus events on it and checks each result as it comes. The
 * configuration has to be read before the first operation, because both come from one tape in that
 * order. In twin mode a second device gets a copy of the configuration without faults and check
 * values. Transfers then send the same bytes to both devices and compare the results, while events
 * that return nothing go through Both.
 */
#include "fuzz/firmware_model_harness.h"

#include <cstring>
#include <memory>
#include <optional>

#include "fuzz/check.h"
#include "sim/firmware_model.h"

namespace kvfuzz::firmware_model {

namespace {

constexpr uint8_t kDirectionIn = 0x80;
// Bits 5 and 6 of the request type; both clear means a standard request, which ControlOn treats
// apart.
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kCanary = 0x5A;

// The order of the reads is the input format. ModelScript in the seed writer records the same
// fields in the same order, so a field added here has to be added there too.
sim::DeviceConfig ReadDevice(Tape& tape, bool twin) {
  sim::DeviceConfig config;
  config.name = "a";
  const uint8_t flags = tape.U8();
  if (flags & kDeviceLoader) config.program_state = sim::ProgramState::kLoader;
  config.iso_alt_setting = (flags & kDeviceNoIsoSetting) == 0;
  config.firmware.major = tape.U8();
  config.firmware.minor = tape.U8();
  config.firmware.build = tape.U32();
  config.board_revision = tape.U8();
  config.max_packet_size = tape.U16();
  if (flags & kDeviceCheckValues) {
    // Read into a local first: as two arguments of make_pair the reads could happen in either
    // order, and the same input would give swapped values on another compiler.
    const uint32_t first = tape.U32();
    config.check_values = std::make_pair(first, tape.U32());
  }
  if (flags & kDeviceBulkAccept) config.bulk_accept = tape.U32();
  if (flags & kDeviceBulkStall) config.bulk_stall_after = tape.U32();

  // The remainder keeps the count within 0 to 8: a byte of 8 gives eight faults, 9 gives none.
  const int count = tape.U8() % (kMaxFaults + 1);
  for (int i = 0; i < count; ++i) {
    sim::RequestFault fault;
    fault.request = tape.U8();
    const uint8_t match = tape.U8();
    // Value and index are taken from the tape even when the match bits leave them out, so a fault
    // record has the same layout whatever it matches.
    const uint16_t value = tape.U16();
    const uint16_t index = tape.U16();
    if (match & kMatchValue) fault.value = value;
    if (match & kMatchIndex) fault.index = index;
    // A scenario file counts calls from 1.
    fault.from_call = std::max<uint32_t>(tape.U32(), 1);
    fault.calls = tape.U32();
    uint8_t kind = tape.U8() % kKindCount;
    if (twin && kind == kFail) kind = kReplyLen;
    fault.kind = kind == kFail ? sim::RequestFault::Kind::kFail
                 : kind == kReplyLen ? sim::RequestFault::Kind::kReplyLen
                                     : sim::RequestFault::Kind::kReply;
    fault.reply_len = tape.U32();
    fault.reply = tape.Run(256);
    config.faults.push_back(std::move(fault));
  }
  return config;
}

// One device under test and, in twin mode, its fault-free twin.
struct Devices {
  std::unique_ptr<sim::FirmwareModel> device;
  std::unique_ptr<sim::FirmwareModel> twin;
};

// Sends one request with a heap buffer of exactly wLength bytes, so that a sanitizer sees an
// access one byte past it, and checks the result against the direction.
int ControlOn(sim::FirmwareModel& device, const platform::UsbSetupPacket& setup,
              const std::vector<uint8_t>& out_data, bool null_buffer) {
  const bool in = (setup.RequestType & kDirectionIn) != 0;
  const uint32_t length = setup.Length;
  std::unique_ptr<uint8_t[]> buffer(null_buffer ? nullptr : new uint8_t[length]);
  if (buffer) {
    std::memset(buffer.get(), kCanary, length);
    const std::size_t sent = std::min<std::size_t>(length, out_data.size());
    if (!in && sent > 0) std::memcpy(buffer.get(), out_data.data(), sent);
  }
  const int result = device.Control(setup, buffer.get(), length);
  if (in) {
    KVFUZZ_CHECK(result <= static_cast<int>(length), "an IN reply longer than asked");
    // The check starts behind the counted bytes: with a length of 8 and a result of 3 it covers
    // bytes 3 to 7. A failed request counts none, so the whole buffer must still hold the canary.
    for (uint32_t i = result > 0 ? static_cast<uint32_t>(result) : 0; buffer && i < length; ++i) {
      KVFUZZ_CHECK(buffer[i] == kCanary, "an IN reply wrote beyond the bytes it counted");
    }
  } else {
    // Standard OUT requests (set interface, set configuration) have no data
    // stage: they take nothing.
    const bool standard = (setup.RequestType & kTypeMask) == 0;
    KVFUZZ_CHECK(result == -1 || result == static_cast<int>(length) || (standard && result == 0),
                 "an OUT request neither took its data nor failed");
  }
  return result;
}

void Control(Tape& tape, Devices& devices) {
  platform::UsbSetupPacket setup{};
  setup.RequestType = tape.U8();
  setup.Request = tape.U8();
  setup.Value = tape.U16();
  setup.Index = tape.U16();
  setup.Length = tape.U16();
  // The flag byte is read before the length is tested, so the tape advances equally for every
  // length. A null buffer is passed only with a zero length.
  const bool null_buffer = (tape.U8() & 1) != 0 && setup.Length == 0;
  std::vector<uint8_t> data = tape.Run(0xFFFF);
  data.resize(setup.Length, 0);
  const int result = ControlOn(*devices.device, setup, data, null_buffer);
  if (!devices.twin) return;
  const int expected = ControlOn(*devices.twin, setup, data, null_buffer);
  KVFUZZ_CHECK((result < 0) == (expected < 0),
               "a reply fault changed whether the device carried a request out");
  if ((setup.RequestType & kDirectionIn) == 0) {
    KVFUZZ_CHECK(result == expected, "a reply fault changed an OUT request's outcome");
  }
}

void BulkOut(Tape& tape, Devices& devices) {
  const uint8_t endpoint = tape.U8();
  const std::vector<uint8_t> run = tape.Run(0xFFFF);
  // Copied out of the vector, whose capacity may exceed its size, into an allocation of the exact
  // length.
  std::unique_ptr<uint8_t[]> data(new uint8_t[run.size()]);
  if (!run.empty()) std::memcpy(data.get(), run.data(), run.size());
  const auto length = static_cast<uint32_t>(run.size());
  const int taken = devices.device->BulkOut(endpoint, data.get(), length);
  KVFUZZ_CHECK(taken <= static_cast<int>(length), "bulk OUT took more than was sent");
  if (devices.twin) {
    KVFUZZ_CHECK(devices.twin->BulkOut(endpoint, data.get(), length) == taken,
                 "a reply fault changed a bulk OUT transfer");
  }
}

void BulkIn(Tape& tape, Devices& devices) {
  const uint8_t endpoint = tape.U8();
  const uint16_t length = tape.U16();
  const bool charge = (tape.U8() & 1) != 0;
  std::unique_ptr<uint8_t[]> data(new uint8_t[length]);
  const int got = devices.device->BulkIn(endpoint, data.get(), length, charge);
  KVFUZZ_CHECK(got <= static_cast<int>(length), "bulk IN delivered more than asked");
  if (devices.twin) {
    KVFUZZ_CHECK(devices.twin->BulkIn(endpoint, data.get(), length, charge) == got,
                 "a reply fault changed a bulk IN transfer");
  }
}

// Runs the action on the device and then on the twin, if there is one. An action must not read the
// tape itself: it would consume it twice and give the two devices different values.
template <typename Action>
void Both(Devices& devices, Action&& action) {
  action(*devices.device);
  if (devices.twin) action(*devices.twin);
}

}  // namespace

void Run(Tape& tape) {
  const bool twin = (tape.U8() & kTwinMode) != 0;
  sim::DeviceConfig config = ReadDevice(tape, twin);
  Devices devices;
  if (twin) {
    // Copied before the configuration is moved into the device below.
    sim::DeviceConfig plain = config;
    plain.faults.clear();
    plain.check_values.reset();
    devices.twin = std::make_unique<sim::FirmwareModel>(plain);
  }
  devices.device = std::make_unique<sim::FirmwareModel>(std::move(config));
  uint64_t traced = 0;
  Both(devices, [&](sim::FirmwareModel& d) {
    d.SetTraceSink([&](const std::string& line) { traced += line.size(); });
  });

  for (int n = 0; n < kMaxOps; ++n) {
    switch (tape.U8() % kOpCount) {
      case kEnd:
        return;
      case kControl:
        Control(tape, devices);
        break;
      case kBulkOut:
        BulkOut(tape, devices);
        break;
      case kBulkIn:
        BulkIn(tape, devices);
        break;
      case kProduce: {
        const uint16_t bytes = tape.U16();
        Both(devices, [&](sim::FirmwareModel& d) { d.ProduceIn(bytes); });
        break;
      }
      case kContinuous: {
        const bool on = (tape.U8() & 1) != 0;
        Both(devices, [&](sim::FirmwareModel& d) { d.SetInContinuous(on); });
        break;
      }
      case kRestart:
        Both(devices, [](sim::FirmwareModel& d) {
          d.Leave();
          d.Reenumerate();
        });
        break;
      case kPowerOn:
        Both(devices, [](sim::FirmwareModel& d) { d.PowerOn(); });
        break;
    }
  }
}

}  // namespace kvfuzz::firmware_model
