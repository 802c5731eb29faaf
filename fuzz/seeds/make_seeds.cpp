// Writes the seed corpora of the tape-driven fuzz targets into
// <dir>/<target>/<seed>, from the inputs the tests use: the simulated device
// in its usual configurations, the update procedures, the driver commands of
// the command set, the device-change messages of plugging and unplugging.
//
//   kv_fuzz_seeds fuzz/corpus
//
// usb_replies seeds are recorded: the harness runs against a simulated
// device and the tape keeps what the device answered. The other seeds are
// scripts written in the target's input format (see each harness header).
// Every seed is read back through its harness once, so a seed that no longer
// fits its format shows up here.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/device_change_harness.h"
#include "fuzz/driver_codes.h"
#include "fuzz/firmware_model_harness.h"
#include "fuzz/legacy_driver_model_harness.h"
#include "fuzz/tape.h"
#include "fuzz/usb_replies_harness.h"
#include "fuzz/winusb_commands_harness.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "sim/image_info.h"
#include "usb/interface_classes.h"
#include "usb/kv_requests.h"

namespace {

using kvfuzz::Tape;
using Bytes = std::vector<uint8_t>;

// The target is both the subdirectory and the key main looks up in Harnesses(). Two seeds with the
// same target and name would share one file, and the later would replace the earlier.
struct Seed {
  std::string target;
  std::string name;
  Bytes bytes;
};

// ---- little-endian records ---------------------------------------------------

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// The low half goes first, so the two halves form one little-endian number: 0x00222000 becomes 00
// 20 22 00.
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
// The conversion to unsigned keeps the two's complement bits, so -1 becomes FF FF FF FF. The four
// bytes serve as the whole input record of commands that take just a pipe number or a time-out.
Bytes Int32(int32_t v) {
  Bytes b;
  Put32(b, static_cast<uint32_t>(v));
  return b;
}
// A _VENDOR_OR_CLASS_REQUEST_CONTROL record of a vendor request to the device.
Bytes VendorRecord(bool in, uint8_t request, uint16_t value, uint16_t index) {
  // Ten bytes: six single ones with the direction first and the request at offset 4, then the
  // value at offset 6 and the index at offset 8. The data length is not part of the record; it
  // travels as the command's output length.
  Bytes b{static_cast<uint8_t>(in ? 1 : 0), 2, 0, 0, request, 0};
  Put16(b, value);
  Put16(b, index);
  return b;
}
// Sixteen bytes, four numbers in the order pipe, transfer, 2, buffer: StreamStart(0, 512, 4096)
// holds 0, 512, 2 and 4096.
Bytes StreamStart(int32_t pipe, int32_t transfer, int32_t buffer) {
  Bytes b = Int32(pipe);
  for (const int32_t v : {transfer, 2, buffer}) Put32(b, static_cast<uint32_t>(v));
  return b;
}

// The image the procedures send (a short body keeps the seeds small).
const Bytes& Image() {
  // Built at the first call and shared by all scripts afterwards. They slice it at fixed offsets
  // up to 164, so an image shorter than that would put their iterators past its end.
  static const Bytes image = sim::MakeImage({2, 2, 512}, "05.09.2024", 200);
  return image;
}

// ---- usb_replies: recorded against a simulated device -------------------------

Bytes RecordUsbReplies(sim::DeviceConfig config, uint8_t driver_kind, uint8_t procedure,
                       int expected_result = kvfuzz::usb_replies::kNoProcedure) {
  // Each recording gets an environment of its own, so neither the clock nor a device left behind
  // by one seed can influence the next.
  sim::SimEnvironment env;
  // Set after the caller's settings, because the bus is asked for the device under this name
  // further down. The configuration is a copy, so the caller's stays as it was.
  config.name = "a";
  sim::FirmwareModel& model = env.PlugDevice(config);
  model.SetInContinuous(true);  // the stream part's reads find data at once
  // A tape made without data records: what the harness takes from it is kept and comes out of
  // recorded() at the end.
  Tape tape;
  kvfuzz::usb_replies::Script script;
  script.driver_kind = driver_kind;
  script.procedure = procedure;
  bool plugged = true;
  // Reports the difference from the previous call, 1 for gone and 2 for back. If the device is
  // there, gone, still gone and there again at four successive calls, the answers are 0, 1, 0 and
  // 2. The state kept in plugged must be updated on every call, or one departure would be reported
  // again and again.
  script.bus_changes = [&] {
    const bool now = env.bus.IsPlugged("a");
    const uint8_t bits = plugged && !now ? 1 : !plugged && now ? 2 : 0;
    plugged = now;
    return bits;
  };
  const int result = kvfuzz::usb_replies::Run(tape, env.clock, platform::LowerPath(env.bus.PathOf("a")),
                                              &env.backend, script);
  // Stops the whole program, so a seed named after a successful procedure can't come from one that
  // ended otherwise. The check seeds run no procedure and rely on the default; the swap and loader
  // seeds expect 0.
  if (result != expected_result) {
    std::fprintf(stderr, "usb_replies seed: procedure %d gave %d, not %d\n", procedure, result,
                 expected_result);
    std::exit(1);
  }
  // Read back, the tape must lead the harness the same way without a device.
  sim::SimClock clock;
  // The second run gets neither a backend nor a script, so the tape is its only source of replies,
  // and a fresh clock, so time starts over as it did for the recording.
  Tape replay(tape.recorded().data(), tape.recorded().size());
  const int replayed = kvfuzz::usb_replies::Run(replay, clock, u"\\\\?\\usb#seed");
  // An equal result isn't enough: bytes left on the tape mean that the replay read less than was
  // recorded and so took another path to the same number.
  if (replayed != result || !replay.exhausted()) {
    std::fprintf(stderr, "usb_replies seed: the replay gave %d, not %d\n", replayed, result);
    std::exit(1);
  }
  return tape.recorded();
}

void UsbRepliesSeeds(std::vector<Seed>& seeds) {
  using sim::InterfaceClass;
  // The variants are copies of legacy and winusb, and these two are left unchanged after the
  // copying, so that each variant differs from its base only in the lines below its declaration.
  // The winusb device keeps the defaults of DeviceConfig.
  sim::DeviceConfig legacy;
  legacy.interface_class = InterfaceClass::kLegacy;
  sim::DeviceConfig winusb;
  sim::DeviceConfig old_legacy = legacy;  // transfer mode by the descriptor walk, old stops
  old_legacy.firmware = {2, 0, 300};
  sim::DeviceConfig full_speed = winusb;
  full_speed.firmware = {2, 0, 320};
  full_speed.max_packet_size = 64;
  sim::DeviceConfig loader = winusb;
  loader.program_state = sim::ProgramState::kLoader;
  sim::DeviceConfig odd_texts = legacy;
  // C3 A4 is a complete UTF-8 character, while E2 82 is the start of a three-byte one whose last
  // byte is absent, so the recorded date ends in the middle of a character.
  odd_texts.date = "31.12.2099 \xC3\xA4\xE2\x82";
  odd_texts.text = std::string(80, 'K');
  odd_texts.board_revision = 4;

  // These numbers are written into the tape through the script and must agree with what the
  // usb_replies harness reads as driver kind and procedure.
  const uint8_t kLegacy = 0, kWinUsb = 1, kNone = 0, kSwap = 1, kLoader = 2;
  seeds.push_back({"usb_replies", "check_legacy", RecordUsbReplies(legacy, kLegacy, kNone)});
  seeds.push_back({"usb_replies", "check_winusb", RecordUsbReplies(winusb, kWinUsb, kNone)});
  seeds.push_back({"usb_replies", "check_old_firmware", RecordUsbReplies(old_legacy, kLegacy, kNone)});
  seeds.push_back({"usb_replies", "check_full_speed", RecordUsbReplies(full_speed, kWinUsb, kNone)});
  seeds.push_back({"usb_replies", "check_odd_texts", RecordUsbReplies(odd_texts, kLegacy, kNone)});
  seeds.push_back({"usb_replies", "swap_winusb", RecordUsbReplies(winusb, kWinUsb, kSwap, 0)});
  seeds.push_back({"usb_replies", "swap_legacy", RecordUsbReplies(legacy, kLegacy, kSwap, 0)});
  seeds.push_back({"usb_replies", "loader_winusb", RecordUsbReplies(winusb, kWinUsb, kLoader, 0)});
  // Here the device is in its loader from the start, where the seed before begins the same
  // procedure with the device in its default program state.
  seeds.push_back({"usb_replies", "loader_in_loader", RecordUsbReplies(loader, kWinUsb, kLoader, 0)});
}

// ---- driver commands (winusb_commands, legacy_driver_model) -------------------

class CommandScript {
 public:
  // The operation number that means "send a command" is a parameter because each of the two
  // harnesses has its own; the bytes after it have one format for both.
  explicit CommandScript(uint8_t command_op) : command_op_(command_op) {}
  Tape& tape() { return tape_; }
  // Lets the harnesses' own readers run on the recording tape, with the wanted values as the ones
  // to record. The format of a command is thus defined in one place, and a change to DriverCode or
  // CommandBuffers reaches the seeds without an edit here.
  void Command(uint32_t code, const Bytes& in, uint32_t out_length, uint8_t flags = 0) {
    tape_.U8(command_op_);
    // A code of the set is recorded as its index alone. For 0x222000, which is not in the table,
    // the index is 21 and the raw code follows.
    kvfuzz::DriverCode(tape_, code);
    kvfuzz::CommandBuffers buffers;
    // The limit is one below the largest number because Read adds 1 and takes the remainder:
    // 0xFFFFFFFF would wrap to a division by zero. As it is, a length such as 332 passes
    // unchanged. When the seed is read back, the harness applies its own limit, for
    // legacy_driver_model 0x40000, which the lengths used here stay below.
    buffers.Read(tape_, 0xFFFFFFFE, flags, in, out_length);
  }
  // The length becomes the output length for both directions, so an OUT request of 65 bytes also
  // names a 65-byte output buffer.
  void Vendor(bool in, uint8_t request, uint16_t value, uint16_t index, uint32_t length) {
    Command(IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST, VendorRecord(in, request, value, index), length);
  }
  // Writes the operation number alone. An operation with parameters needs them recorded through
  // tape() straight afterwards, or the harness would take the next operation's bytes for them.
  void Op(uint8_t op) { tape_.U8(op); }
  Bytes Done() {
    // Operation 0 ends the run, so bytes a fuzzer appends to the seed stay without effect until it
    // changes this one.
    tape_.U8(0);
    return tape_.recorded();
  }

 private:
  Tape tape_;
  uint8_t command_op_;
};

// What the device check and the update ask of the driver.
void IdentityCommands(CommandScript& s) {
  // The first length is exact: a USB device descriptor has 18 bytes.
  s.Command(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR, {}, 18);
  s.Command(IOCTL_KVUSB_GET_DRIVER_VERSION, {}, 332);
  s.Vendor(true, kvreq::kQuery, kvreq::kQueryIdentity, 0, 6);
  s.Vendor(true, kvreq::kQuery, kvreq::kQueryDate, 0, 32);
  s.Vendor(true, kvreq::kQuery, kvreq::kQueryVersionText, 0, 64);
  s.Vendor(true, kvreq::kQuery, kvreq::kQueryTransferMode, kvreq::kTransferModeIndex, 4);
  // Nine bytes are the configuration descriptor itself, which states the total length. The second
  // call asks for 46 and so reaches the interface and endpoint descriptors behind it.
  s.Command(IOCTL_KVUSB_GET_CONFIGURATION_DESCRIPTOR, {}, 9);
  s.Command(IOCTL_KVUSB_GET_CONFIGURATION_DESCRIPTOR, {}, 46);
  s.Vendor(false, kvreq::kStop, kvreq::kStopAll, 0, 0);
  s.Command(IOCTL_KVUSB_SET_INTERFACE, {0, 0}, 0);
  // The identity query of the start with one byte more, so the seed holds the same request with
  // two different lengths.
  s.Vendor(true, kvreq::kQuery, kvreq::kQueryIdentity, 0, 7);
  s.Vendor(true, kvreq::kQuery, kvreq::kQueryBoardRevision, 0, 4);
  s.Vendor(true, kvreq::kQuery, kvreq::kQueryProgram, kvreq::kProgramStateIndex, 64);
}

// Follows the same steps as the first part of SwapUpdate below: mode, stop, init, header, status,
// image body, status, check record, timer, finish, start. A change to the order of one belongs in
// the other too, so that the driver seeds and the firmware seeds keep describing one procedure.
void UpdateCommands(CommandScript& s) {
  s.Vendor(false, kvreq::kMode, kvreq::kModeValue, kvreq::kModeBeforeSwapIndex, 0);
  s.Vendor(false, kvreq::kStop, kvreq::kStopValue0, 0, 0);
  s.Vendor(true, kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapInitIndex, 64);
  const Bytes header(Image().begin(), Image().begin() + 65);
  s.Command(IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST,
            VendorRecord(false, kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapHeaderIndex), 65);
  s.Vendor(true, kvreq::kUpdate, kvreq::kUpdateStatus, 0, 4);
  // The 200 bytes repeat the last argument of the MakeImage call in Image(); the two numbers
  // should change together.
  s.Command(IOCTL_KVUSB_BULK_WRITE, Int32(1), 200);
  s.Vendor(true, kvreq::kUpdate, kvreq::kUpdateStatus, 0, 4);
  s.Vendor(true, kvreq::kQuery, kvreq::kQueryProgram, kvreq::kCheckRecordIndex, 64);
  s.Vendor(false, kvreq::kControl, kvreq::kControlTimer, 200, 0);
  s.Vendor(true, kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapFinishIndex, 64);
  s.Vendor(true, kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapStartIndex, 64);
}

// Pipe 0 is used for reading and streaming throughout, pipe 1 only for the reset at the end. One
// plain bulk read comes before the stream is started, and the stream queries have to lie between
// start and stop to be asked of a running stream.
void StreamCommands(CommandScript& s) {
  s.Command(IOCTL_KVUSB_SET_INTERFACE, {0, 0}, 0);
  s.Command(IOCTL_KVUSB_BULK_READ, Int32(0), 64);
  s.Command(IOCTL_KVUSB_START_STREAMING, StreamStart(0, 512, 4096), 0);
  s.Command(IOCTL_KVUSB_STREAM_STOP_PENDING, Int32(0), 4);
  s.Command(IOCTL_KVUSB_STREAM_CURRENT_DATA_COUNT, Int32(0), 4);
  s.Command(IOCTL_KVUSB_STREAM_READ, Int32(0), 1024);
  // Asked between two reads, so that the second read follows an overflow query on the same stream.
  s.Command(IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW, Int32(0), 4);
  s.Command(IOCTL_KVUSB_STREAM_READ, Int32(0), 1024);
  s.Command(IOCTL_KVUSB_STOP_STREAMING, Int32(0), 0);
  s.Command(IOCTL_KVUSB_ABORT_PIPE, Int32(0), 0);
  s.Command(IOCTL_KVUSB_RESET_PIPE, Int32(1), 0);
}

void OtherCommands(CommandScript& s) {
  s.Command(IOCTL_KVUSB_SET_INTERFACE, {0, 1}, 0);
  s.Command(IOCTL_KVUSB_BULK_WRITE, Int32(1), 64);
  s.Command(IOCTL_KVUSB_GET_CURRENT_FRAME_NUMBER, {}, 4);
  // The legacy harness rewrites this time-out before passing it on: 1 + 2 % 3 gives 3
  // milliseconds.
  s.Command(IOCTL_KVUSB_SET_TIMEOUT, Int32(2), 0);
  // The descriptor is requested between suspend and resume on purpose, so that the driver gets a
  // command while the device is suspended.
  s.Command(IOCTL_KVUSB_SUSPEND, {}, 0);
  s.Command(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR, {}, 18);
  s.Command(IOCTL_KVUSB_RESUME, {}, 0);
  s.Command(IOCTL_KVUSB_RESET, {}, 0);
  s.Command(IOCTL_KVUSB_POWER_CYCLE, {}, 0);
  s.Command(IOCTL_KVUSB_GET_DRIVER_VERSION, {}, 100);  // too short a record
  s.Command(IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST, {1, 2, 0}, 7);  // too short a request record
  s.Command(0x222000, {}, 0);  // not a code of the set
}

void WinUsbCommandsSeeds(std::vector<Seed>& seeds) {
  namespace w = kvfuzz::winusb_commands;
  // Records the two values the harness reads ahead of its first operation. Each script has to
  // begin with them, or its first command would be taken for settings.
  auto script = [] {
    CommandScript s(w::kCommand);
    s.tape().U16(512);
    s.tape().U8(0);
    return s;
  };
  {
    CommandScript s = script();
    IdentityCommands(s);
    seeds.push_back({"winusb_commands", "identity", s.Done()});
  }
  {
    CommandScript s = script();
    s.Command(IOCTL_KVUSB_SET_INTERFACE, {0, 0}, 0);
    UpdateCommands(s);
    seeds.push_back({"winusb_commands", "swap_update", s.Done()});
  }
  {
    CommandScript s = script();
    StreamCommands(s);
    seeds.push_back({"winusb_commands", "streaming", s.Done()});
  }
  {
    CommandScript s = script();
    OtherCommands(s);
    // The first command after this one goes to a device that is no longer there. The device is
    // then plugged in again and reopened before the script continues.
    s.Op(w::kUnplug);
    s.Command(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR, {}, 18);
    s.Op(w::kPlug);
    s.Op(w::kReopen);
    s.Command(IOCTL_KVUSB_SET_INTERFACE, {0, 0}, 0);
    s.Op(w::kIdle);
    // The parameter of the idle operation, which has to follow its number directly.
    s.tape().U16(100);
    // Nothing in this script has started a stream, so the query is about a pipe without one.
    s.Command(IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW, Int32(0), 4);
    seeds.push_back({"winusb_commands", "unsupported_and_replug", s.Done()});
  }
}

void LegacyDriverModelSeeds(std::vector<Seed>& seeds) {
  namespace l = kvfuzz::legacy_driver_model;
  // Bit 0 of the flags takes alternate setting 1 away and bit 1 starts the device in its loader,
  // so the 2 used by the last script means a loader that still has the setting.
  auto script = [](uint8_t flags) {
    CommandScript s(l::kIoctl);
    s.tape().U16(512);
    s.tape().U8(flags);
    return s;
  };
  {
    CommandScript s = script(0);
    IdentityCommands(s);
    seeds.push_back({"legacy_driver_model", "identity", s.Done()});
  }
  {
    CommandScript s = script(0);
    UpdateCommands(s);
    // The harness makes the device leave and come back only when it reads this operation. The
    // identity query after it is therefore answered by a device that has enumerated anew.
    s.Op(l::kRestart);
    s.Vendor(true, kvreq::kQuery, kvreq::kQueryIdentity, 0, 7);
    seeds.push_back({"legacy_driver_model", "swap_update", s.Done()});
  }
  {
    CommandScript s = script(0);
    // This harness has no continuous source, so the data must be produced before the reads. The
    // bulk read takes at most 64 bytes and the two stream reads at most 1024 each, 2112 together,
    // which 3000 covers.
    s.Op(l::kProduce);
    s.tape().U16(3000);
    StreamCommands(s);
    seeds.push_back({"legacy_driver_model", "streaming", s.Done()});
  }
  {
    CommandScript s = script(2);
    OtherCommands(s);
    s.Op(l::kPowerOn);
    s.Command(IOCTL_KVUSB_BULK_READ, Int32(0), 64);  // nothing to read: waits, then fails
    seeds.push_back({"legacy_driver_model", "other_codes_in_loader", s.Done()});
  }
}

// ---- firmware_model --------------------------------------------------------------

class ModelScript {
 public:
  // The seeds fill this by position, so the order of the fields matters: swapping two numeric ones
  // would still compile and silently describe a different fault.
  struct Fault {
    uint8_t request;
    // Empty means that the fault does not look at the field. It is recorded as 0 with its match
    // bit clear.
    std::optional<uint16_t> value, index;
    uint32_t from_call = 1, calls = 0;
    uint8_t kind;
    uint32_t reply_len = 0;
    Bytes reply;
  };
  // Writes the head of the input in exactly the order in which Run and ReadDevice of the
  // firmware_model harness take it, so operations can follow at once. Apart from the flags, faults
  // and check values each scripted device is the same: version 2.1, build 400, board revision 6,
  // packets of 512 bytes.
  ModelScript(bool twin, uint8_t flags, const std::vector<Fault>& faults,
              std::pair<uint32_t, uint32_t> check_values = {}) {
    namespace f = kvfuzz::firmware_model;
    t_.U8(twin ? f::kTwinMode : 0);
    t_.U8(flags);
    t_.U8(2);
    t_.U8(1);
    t_.U32(400);
    t_.U8(6);
    t_.U16(512);
    // Flagged fields are on the tape only when their flag is set. Writing one without its flag
    // would shift everything behind it, and the harness would read it as the fault count.
    if (flags & f::kDeviceCheckValues) {
      t_.U32(check_values.first);
      t_.U32(check_values.second);
    }
    if (flags & f::kDeviceBulkAccept) t_.U32(4096);
    if (flags & f::kDeviceBulkStall) t_.U32(100);
    // At most eight faults fit: the harness takes the remainder by 9, so a ninth would turn the
    // count into 0 and the fault records into operations.
    t_.U8(static_cast<uint8_t>(faults.size()));
    for (const Fault& fault : faults) {
      t_.U8(fault.request);
      // A fault on the value alone gives 1, on the index alone 2, on both 3.
      t_.U8(static_cast<uint8_t>((fault.value ? f::kMatchValue : 0) | (fault.index ? f::kMatchIndex : 0)));
      t_.U16(fault.value.value_or(0));
      t_.U16(fault.index.value_or(0));
      t_.U32(fault.from_call);
      t_.U32(fault.calls);
      t_.U8(fault.kind);
      t_.U32(fault.reply_len);
      t_.Run(256, fault.reply);
    }
  }
  void Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
               const Bytes& data = {}) {
    t_.U8(kvfuzz::firmware_model::kControl);
    t_.U8(type);
    t_.U8(request);
    t_.U16(value);
    t_.U16(index);
    t_.U16(length);
    // Bit 0 clear: the harness passes a buffer even when the length is 0.
    t_.U8(0);
    t_.Run(0xFFFF, data);
  }
  void In(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    Control(kvreq::kRequestTypeIn, request, value, index, length);
  }
  void Out(uint8_t request, uint16_t value, uint16_t index, const Bytes& data = {}) {
    // The data's own size becomes wLength, so the harness neither cuts nor pads it. It must fit 16
    // bits.
    Control(kvreq::kRequestTypeOut, request, value, index, static_cast<uint16_t>(data.size()), data);
  }
  void BulkOut(const Bytes& data) {
    t_.U8(kvfuzz::firmware_model::kBulkOut);
    // Bit 7 of an endpoint address gives the direction: 0x02 is endpoint 2 towards the device,
    // while the 0x81 in BulkIn is endpoint 1 towards the host.
    t_.U8(0x02);
    t_.Run(0xFFFF, data);
  }
  void BulkIn(uint16_t length) {
    t_.U8(kvfuzz::firmware_model::kBulkIn);
    t_.U8(0x81);
    t_.U16(length);
    t_.U8(1);
  }
  void Op(uint8_t op) { t_.U8(op); }
  Tape& tape() { return t_; }
  Bytes Done() {
    t_.U8(0);
    return t_.recorded();
  }

 private:
  Tape t_;
};

void Queries(ModelScript& s) {
  // Request 6 of the standard set reads a descriptor. The high byte of the value is its type and
  // the low byte its number, so 0x0302 below is string 2, with the language 0x0409 in the index,
  // and 0x0300 is the list of languages.
  s.Control(0x80, 6, 0x0100, 0, 18);
  s.Control(0x80, 6, 0x0200, 0, 255);
  s.Control(0x80, 6, 0x0300, 0, 255);
  s.Control(0x80, 6, 0x0302, 0x0409, 255);
  s.Control(0x01, 0x0B, 1, 0, 0);  // set interface, setting 1
  // Reads the current alternate setting back, one byte, after the line above has selected setting
  // 1.
  s.Control(0x81, 0x0A, 0, 0, 1);
  for (const uint16_t value : {kvreq::kQueryIdentity, kvreq::kQueryDate, kvreq::kQueryVersionText,
                               kvreq::kQueryFrameNumber, kvreq::kQueryBoardRevision}) {
    s.In(kvreq::kQuery, value, 0, 64);
  }
  s.In(kvreq::kQuery, kvreq::kQueryProgram, kvreq::kProgramStateIndex, 64);
  s.In(kvreq::kQuery, kvreq::kQueryProgram, kvreq::kCheckRecordIndex, 64);
  s.In(kvreq::kQuery, kvreq::kQueryTransferMode, kvreq::kTransferModeIndex, 4);
  s.In(kvreq::kUpdate, kvreq::kUpdateStatus, 0, 4);
  s.Out(kvreq::kConfig, kvreq::kConfigWinUsbOpenValue, kvreq::kConfigWinUsbOpenIndex);
}

// The requests are fixed and do not depend on the answers, so the same steps serve both the
// undisturbed seed and the ones whose faults change or refuse a reply.
void SwapUpdate(ModelScript& s) {
  const Bytes& image = Image();
  s.Out(kvreq::kMode, kvreq::kModeValue, kvreq::kModeBeforeSwapIndex);
  s.Out(kvreq::kStop, kvreq::kStopValue0, 0);
  s.In(kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapInitIndex, 64);
  // The swap header is 65 bytes long, while the body sent in bulk starts at offset 64, so byte 64
  // of the image goes out twice. LoaderUpdate sends 64 bytes as its header and has no such
  // overlap.
  s.Out(kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapHeaderIndex, Bytes(image.begin(), image.begin() + 65));
  s.In(kvreq::kUpdate, kvreq::kUpdateStatus, 0, 4);
  s.BulkOut(Bytes(image.begin() + 64, image.end()));
  s.In(kvreq::kUpdate, kvreq::kUpdateStatus, 0, 4);
  s.In(kvreq::kQuery, kvreq::kQueryProgram, kvreq::kCheckRecordIndex, 64);
  s.Out(kvreq::kControl, kvreq::kControlTimer, 200);
  s.In(kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapFinishIndex, 64);
  s.In(kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapStartIndex, 64);
  // Placed after the start request, so that the program state and identity below are read from the
  // device as it comes back.
  s.Op(kvfuzz::firmware_model::kRestart);
  s.In(kvreq::kQuery, kvreq::kQueryProgram, kvreq::kProgramStateIndex, 64);
  s.In(kvreq::kQuery, kvreq::kQueryIdentity, 0, 7);
  s.Out(kvreq::kMode, kvreq::kModeValue, kvreq::kModeAfterUpdateIndex);
  s.Out(kvreq::kConfig, kvreq::kConfigCloseValue, kvreq::kConfigCloseIndex);
}

// Contains two restarts, each a request followed by the harness operation that takes the device
// off the bus and back: the first into the loader, the second into the new firmware.
void LoaderUpdate(ModelScript& s) {
  const Bytes& image = Image();
  s.Out(kvreq::kControl, kvreq::kControlTimer, 3);
  s.Out(kvreq::kControl, kvreq::kControlRestart, kvreq::kRestartLoaderIndex);
  s.Op(kvfuzz::firmware_model::kRestart);
  s.In(kvreq::kQuery, kvreq::kQueryProgram, kvreq::kProgramStateIndex, 64);
  s.Out(kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapHeaderIndex, Bytes(image.begin(), image.begin() + 64));
  s.In(kvreq::kUpdate, kvreq::kUpdateStatus, 0, 4);
  // The body goes out in two transfers, the first with the 100 bytes from offset 64 to 163, so the
  // device has to carry on where the first one ended.
  s.BulkOut(Bytes(image.begin() + 64, image.begin() + 164));
  s.BulkOut(Bytes(image.begin() + 164, image.end()));
  s.In(kvreq::kUpdate, kvreq::kUpdateStatus, 0, 4);
  s.Out(kvreq::kControl, kvreq::kControlRestart, kvreq::kRestartFirmwareIndex);
  s.Op(kvfuzz::firmware_model::kRestart);
  s.In(kvreq::kQuery, kvreq::kQueryProgram, kvreq::kProgramStateIndex, 64);
}

void FirmwareModelSeeds(std::vector<Seed>& seeds) {
  namespace f = kvfuzz::firmware_model;
  {
    ModelScript s(false, 0, {});
    Queries(s);
    // Of the 1000 bytes the first read takes at most 512. The continuous source is then switched
    // on before a read of 4096, far more than can be left over.
    s.Op(f::kProduce);
    s.tape().U16(1000);
    s.BulkIn(512);
    s.Op(f::kContinuous);
    s.tape().U8(1);
    s.BulkIn(4096);
    seeds.push_back({"firmware_model", "queries_and_stream", s.Done()});
  }
  {
    ModelScript s(false, 0, {});
    SwapUpdate(s);
    seeds.push_back({"firmware_model", "swap_update", s.Done()});
  }
  {
    ModelScript s(false, f::kDeviceBulkAccept, {});
    LoaderUpdate(s);
    seeds.push_back({"firmware_model", "loader_update", s.Done()});
  }
  {
    // The faults of the scenario examples, in twin mode.
    ModelScript s(true, f::kDeviceCheckValues,
                  {{0xDF, kvreq::kQueryIdentity, std::nullopt, 1, 0, f::kReplyLen, 5, {}},
                   {0xE1, kvreq::kUpdateStatus, std::nullopt, 2, 3, f::kReply, 0, {2, 0, 0, 0}},
                   {0xDF, std::nullopt, uint16_t{4}, 1, 0, f::kReplyLen, 28, {}}},
                  {5, 0xFFFFFFFF});
    // The order matters for a fault that starts at a later call: Queries reads the update status
    // once, so the two status reads of SwapUpdate are calls 2 and 3.
    Queries(s);
    SwapUpdate(s);
    seeds.push_back({"firmware_model", "twin_reply_faults", s.Done()});
  }
  {
    ModelScript s(false, f::kDeviceBulkStall,
                  {{0xE1, kvreq::kUpdateSwap, kvreq::kSwapFinishIndex, 1, 1, f::kFail, 0, {}}});
    // The script carries on after the finish request has failed, so the start request, the restart
    // and the closing queries reach a device whose update was not completed normally.
    SwapUpdate(s);
    seeds.push_back({"firmware_model", "stall_and_failed_finish", s.Done()});
  }
}

// ---- device_change -----------------------------------------------------------------

void DeviceChangeSeeds(std::vector<Seed>& seeds) {
  namespace d = kvfuzz::device_change;
  const std::string winusb_path =
      "\\\\?\\usb#vid_4b56&pid_0003#6&1a2b3c4d&0&1#" + platform::GuidToString(WinUsbInterfaceClass);
  const std::string legacy_path =
      "\\\\?\\usb#vid_4b56&pid_0007#6&1a2b3c4d&0&2#" + platform::GuidToString(LegacyInterfaceClass);
  // Uses the platform's own conversions, through UTF-16 and back, so the registered names have the
  // spelling the program itself gives a path.
  auto lower = [](const std::string& s) {
    return platform::Narrow(platform::LowerPath(platform::Widen(s)));
  };
  // message: event, record present, type, class, name of device `device`.
  auto message = [](Tape& t, uint8_t op, uint8_t event, uint8_t interface_class, uint8_t device,
                    uint32_t upper = 0, const Bytes& tail = {}) {
    t.U8(op);
    t.U8(event);
    t.U8(1);
    t.U8(0);
    t.U8(interface_class);
    // Bit 0 says that the name is a registered device's and the other bits are its index: device 0
    // gives 1, device 1 gives 3. The letter mask and the tail must follow, even when both are
    // empty.
    t.U8(static_cast<uint8_t>(1 | (device << 1)));
    t.U32(upper);
    t.Run(256, tail);
  };
  // The low two bits choose the callbacks, the others what they destroy. 7 is arrival path and
  // removal object, destroying the object on removal; 14 is object callbacks that destroy on
  // removal and on arrival; 17 is path callbacks where the removal one destroys the registered
  // object. The number also ends up in the seed's name.
  for (const uint8_t callbacks : {uint8_t{3 | 4}, uint8_t{2 | 4 | 8}, uint8_t{1 | 16}}) {
    Tape t;
    t.U8(callbacks);
    t.U8(2);
    t.U8(0);  // UTF-8 name, a KVUSB
    t.Text(256, lower(winusb_path));
    t.U8(2);  // an update device
    t.Text(256, lower(legacy_path));
    message(t, d::kDirect, 0, 1, 0);                        // arrival, WinUSB
    message(t, d::kQueued, 1, 0, 1, 0x0000FFFF);            // removal, upper case
    // Has to come between the two removals: the mark applies to device 0, which the next message
    // removes.
    t.U8(d::kMark);
    t.U8(0);
    message(t, d::kQueued, 1, 1, 0);                        // removal while marked
    message(t, d::kDirect, 0, 1, 0, 0, {'x', 0, 'y', 0});   // arrival, junk after a zero
    message(t, d::kDirect, 2, 2, 1);                        // query-remove
    t.U8(d::kDirect);                                       // no record
    t.U8(1);
    t.U8(0);
    t.U8(d::kClass);
    t.Text(256, platform::GuidToString(AltLegacyInterfaceClass));
    t.U8(0);
    seeds.push_back({"device_change", "plug_unplug_" + std::to_string(callbacks), t.recorded()});
  }
}

// ---- udev_properties ---------------------------------------------------------------

void UdevPropertiesSeeds(std::vector<Seed>& seeds) {
  // The name's bytes index the name characters: 'a'..'z' are 0..25, '0'..'9'
  // 52..61, '-' 62.
  auto name = [](const std::string& text) {
    // The name "1-2" becomes 53, 62, 54. A character outside the letters and digits is written as
    // 62 too, whatever it was.
    Bytes b;
    for (const char c : text) {
      if (c >= 'a' && c <= 'z') b.push_back(static_cast<uint8_t>(c - 'a'));
      else if (c >= '0' && c <= '9') b.push_back(static_cast<uint8_t>(52 + c - '0'));
      else b.push_back(62);
    }
    return b;
  };
  auto seed = [&](const std::string& seed_name, uint8_t class_choice, bool properties,
                  bool attributes) {
    Tape t;
    t.Run(64, name("1-2"));
    t.U8(0);  // usb_device
    t.U8(class_choice);
    // Each value is written behind its flag even when the flag is 0, so the seeds have the same
    // layout with and without properties.
    for (const char* value : {"001", "004"}) {
      t.U8(properties ? 1 : 0);
      t.Text(96, value);
    }
    for (const char* value : {"1", "4"}) {
      t.U8(attributes ? 1 : 0);
      t.Text(96, value);
    }
    for (const uint8_t event : {2, 3, 4, 1}) t.U8(event);  // change, bind, remove, add
    t.U8(0);
    seeds.push_back({"udev_properties", seed_name, t.recorded()});
  };
  seed("winusb_class", 2, true, true);
  seed("legacy_class_lower_no_braces", 1 | 8 | 16, false, true);
  seed("foreign_device", 0, true, false);
}

// ---- writing and reading back ------------------------------------------------------

const std::map<std::string, std::function<void(Tape&)>>& Harnesses() {
  // Built once, at the first call. The keys must match the target strings of the seeds exactly,
  // since main finds a harness by them.
  static const std::map<std::string, std::function<void(Tape&)>> harnesses = {
      {"usb_replies",
       [](Tape& t) {
         // This harness needs a clock and a device path besides the tape, hence the wrapper. The
         // clock is new for each seed, as in the replay inside RecordUsbReplies.
         sim::SimClock clock;
         kvfuzz::usb_replies::Run(t, clock, u"\\\\?\\usb#seed");
       }},
      {"winusb_commands", kvfuzz::winusb_commands::Run},
      {"legacy_driver_model", kvfuzz::legacy_driver_model::Run},
      {"firmware_model", kvfuzz::firmware_model::Run},
      {"device_change", kvfuzz::device_change::Run},
  };
  return harnesses;
}

}  // namespace

// All seeds are generated before the first is written, so a recording that fails ends the program
// with the corpus directory untouched. The exit status is 2 for wrong arguments and 1 for a failed
// recording or write.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  std::vector<Seed> seeds;
  UsbRepliesSeeds(seeds);
  WinUsbCommandsSeeds(seeds);
  LegacyDriverModelSeeds(seeds);
  FirmwareModelSeeds(seeds);
  DeviceChangeSeeds(seeds);
  UdevPropertiesSeeds(seeds);

  for (const Seed& seed : seeds) {
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / seed.target;
    // An existing directory is no error. A seed file of the same name is overwritten, and files
    // with other names stay.
    std::filesystem::create_directories(dir);
    std::ofstream file(dir / seed.name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(seed.bytes.data()),
               static_cast<std::streamsize>(seed.bytes.size()));
    // A file that could not be opened leaves the stream in a failed state, so this one test covers
    // opening as well as writing.
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", (dir / seed.name).c_str());
      return 1;
    }
    auto harness = Harnesses().find(seed.target);
    // A target without an entry in Harnesses(), such as udev_properties, is written but not run.
    if (harness != Harnesses().end()) {
      Tape tape(seed.bytes.data(), seed.bytes.size());
      harness->second(tape);
    }
    std::printf("%s/%s: %zu bytes\n", seed.target.c_str(), seed.name.c_str(), seed.bytes.size());
  }
  return 0;
}
