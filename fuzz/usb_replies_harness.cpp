#include "fuzz/usb_replies_harness.h"

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/tape_backend.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "sim/image_info.h"
#include "update/kvr7_fw_update_device.h"
#include "update/status_report.h"
#include "update/update_progress.h"
#include "usb/interface_classes.h"
#include "usb/kv_pipe_stream.h"
#include "usb/kv_requests.h"
#include "usb/kvusb.h"

namespace kvfuzz::usb_replies {

namespace {

constexpr uint8_t kRemovalBit = 1;
constexpr uint8_t kArrivalBit = 2;
// The image the procedures send: a header and a short body, enough for every
// step without slowing the run.
constexpr uint32_t kImageBodyLength = 200;
// Inactivity limit of the pipe stream's bulk reads (virtual milliseconds).
constexpr uint32_t kReadTimeoutMs = 20;

// Hands the window's device-change messages to the registry, as the window does.
class DeviceChangeTarget : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage& message) override {
    if (message.Msg == platform::WM_DEVICECHANGE) KVUSB::OnDeviceChange(message);
  }
};

void Post(DeviceChangeTarget& target, uintptr_t event, const platform::Guid& interface_class,
          const UnicodeString& path) {
  platform::DevBroadcast record;
  record.classguid = interface_class;
  record.name = path;
  platform::TMessage message;
  message.Msg = platform::WM_DEVICECHANGE;
  message.WParam = event;
  message.LParam = &record;
  platform::MessageQueue::Instance().Post(&target, message);
}

// Every text the status channel carries is one of the engine's own lines.
class StatusSink {
 public:
  void Line(int32_t /*tag*/, const UnicodeString& text) { CheckOneLine(text); }
  void Append(int32_t /*tag*/, const UnicodeString& text) { CheckOneLine(text); }

 private:
  static void CheckOneLine(const UnicodeString& text) {
    KVFUZZ_CHECK(text.find(u'\n') == UnicodeString::npos, "a status text holds a line break");
  }
};

// What the progress channel promises a receiver, whatever the device does:
// the body's count rises strictly and never passes the body's length, a
// wait's time left starts at 15 s and only falls, and a procedure ends with
// exactly one kFinished that carries its result.
class ProgressSink {
 public:
  void Report(const UpdateProgress& progress) {
    KVFUZZ_CHECK(!finished_, "progress reported after kFinished");
    switch (progress.step) {
      case UpdateStep::kSendingBody:
        KVFUZZ_CHECK(progress.done_bytes <= progress.total_bytes, "body progress beyond the body");
        KVFUZZ_CHECK(last_step_ != UpdateStep::kSendingBody || progress.done_bytes > done_bytes_,
                     "body progress did not rise");
        done_bytes_ = progress.done_bytes;
        break;
      case UpdateStep::kWaitingRemoval:
      case UpdateStep::kWaitingReturn:
        KVFUZZ_CHECK(progress.remaining_ms <= KVR7FWUpdateDevice::kReconnectWaitMs,
                     "a wait with more time left than it has");
        // A wait starts at its whole time; within it the time left only falls.
        KVFUZZ_CHECK(last_step_ != progress.step || progress.remaining_ms <= remaining_ms_ ||
                         progress.remaining_ms == KVR7FWUpdateDevice::kReconnectWaitMs,
                     "a wait's time left grew");
        remaining_ms_ = progress.remaining_ms;
        break;
      case UpdateStep::kFinished:
        finished_ = true;
        result_ = progress.result;
        break;
      default:
        break;
    }
    last_step_ = progress.step;
  }
  // After a procedure returned `result`.
  void CheckEnd(int result) {
    KVFUZZ_CHECK(finished_, "a procedure ended without kFinished");
    KVFUZZ_CHECK(result_ == result, "kFinished carries another result than the procedure's");
    finished_ = false;
    last_step_ = UpdateStep::kPreparing;
    done_bytes_ = 0;
  }

 private:
  bool finished_ = false;
  int result_ = 0;
  UpdateStep last_step_ = UpdateStep::kPreparing;
  uint64_t done_bytes_ = 0;
  uint32_t remaining_ms_ = 0;
};

// The device check's texts: device texts end within their request's buffer,
// and every text widens the way the window shows it.
void CheckTexts(const KVUSB& device) {
  KVFUZZ_CHECK(device.GetFWDate().size() < kvreq::kDateLength, "firmware date beyond its buffer");
  KVFUZZ_CHECK(device.GetFWInfo().size() < kvreq::kVersionTextLength,
               "version text beyond its buffer");
  KVFUZZ_CHECK(device.GetDriverDate().size() <= sizeof(_DRIVER_VERSION::date),
               "driver date beyond its record");
  KVFUZZ_CHECK(device.driver_name.size() <= sizeof(_DRIVER_VERSION::name),
               "driver name beyond its record");
  for (const AnsiString& text : {device.GetFWVersion(), device.GetFWDate(), device.GetFWInfo(),
                                 device.GetDriverVersion(), device.GetDriverDate()}) {
    platform::Narrow(platform::Widen(text));
  }
}

void DeviceCheck(Tape& tape, KVR7FWUpdateDevice& device) {
  device.StopDevice();
  device.SetUsbInterface(0, 0);

  uint8_t major = 0, minor = 0, board = 0;
  uint32_t build = 0;
  device.GetFWVersionNumbers(&major, &minor, &build, &board);
  char text[kvreq::kVersionTextLength];
  std::memset(text, 'x', sizeof text);
  if (device.GetFWVersionString(text) == kvresult::kOk) {
    KVFUZZ_CHECK(strnlen(text, sizeof text) < sizeof text, "version text not terminated");
  }
  char date[kvreq::kDateLength];
  std::memset(date, 'x', sizeof date);
  if (device.GetFWVersionDate(date) == kvresult::kOk) {
    KVFUZZ_CHECK(strnlen(date, sizeof date) < sizeof date, "date text not terminated");
  }
  const int revision = device.QueryBoardRevision();
  (void)revision;
  const int mode = device.DetectTransferMode();
  KVFUZZ_CHECK(mode < 0 || mode <= KVR7FWUpdateDevice::kTransferModeHighBandwidth,
               "transfer mode out of range");
  uint32_t frame = 0;
  device.GetCurrentFrameNumberDev(frame);
  device.GetVersionFirmware();
  CheckTexts(device);

  // The counted form lowers the length to what came, never above 64.
  uint8_t reply[64];
  const uint16_t value = tape.U8(kvreq::kQueryVersionText);
  const uint32_t asked = tape.U8(kvreq::kVersionTextLength);
  uint32_t length = asked;
  device.InVendorRequest(kvreq::kQuery, value, 0, reply, length);
  KVFUZZ_CHECK(length <= asked && length <= sizeof reply, "counted request grew its length");
}

// Streaming queries and bulk reads of one pipe (legacy driver: under the
// generic driver streaming runs a reader thread, which the tape cannot feed).
void PipeStream(Tape& tape, KVR7FWUpdateDevice& device) {
  KVUSB_PipeStream stream;
  stream.owner = &device;
  stream.pipe = static_cast<int8_t>(tape.U8(0));
  stream.transfer_size = static_cast<int16_t>(tape.U16(512));
  stream.buffer_size = static_cast<int16_t>(tape.U16(4096));
  stream.Start();
  stream.StopPending();
  stream.BufferOverflow();
  stream.CurrentDataCount();
  uint8_t buffer[64];
  uint32_t received = 0;
  if (stream.Read(buffer, sizeof buffer, &received) == kvresult::kOk) {
    KVFUZZ_CHECK(received <= sizeof buffer, "stream read beyond its buffer");
  }
  stream.Stop(true);
  if (stream.transfer_size <= 0) return;
  received = 0;
  stream.ReadBulkNoStreaming(buffer, sizeof buffer, &received, kReadTimeoutMs);
  KVFUZZ_CHECK(received <= sizeof buffer, "bulk read counted beyond its buffer");
  received = 0;
  // The drain form keeps 16 bytes of 100.
  stream.ReadBulk(buffer, 16, 100, &received, kReadTimeoutMs);
  KVFUZZ_CHECK(received <= 16, "drained bytes counted as kept");
}

int Procedure(Tape& tape, const Script& script, KVR7FWUpdateDevice& device) {
  const uint8_t which = tape.U8(script.procedure) % 3;
  if (which == 0) return kNoProcedure;
  const std::vector<uint8_t> image = sim::MakeImage({2, 2, 512}, "05.09.2024", kImageBodyLength);
  const auto length = static_cast<int32_t>(image.size());
  ProgressSink progress;
  SetProgressCallback(Bind(&progress, &ProgressSink::Report));
  const int result = which == 1 ? device.UpdateFirmwareSwap(image.data(), length)
                                : device.UpdateFirmwareLoader(image.data(), length);
  SetProgressCallback({});
  KVFUZZ_CHECK(result <= 0, "a procedure returned a positive result");
  progress.CheckEnd(result);
  return result;
}

}  // namespace

int Run(Tape& tape, platform::Clock& clock, const UnicodeString& path, platform::Backend* peer,
        const Script& script) {
  TapeBackend backend(tape, clock, peer);
  platform::Install(&backend);  // and with it the clock
  platform::SetMessageBoxSink(
      [](const UnicodeString&, const UnicodeString&, uint32_t) { return platform::IDOK; });

  const int kind = (tape.U8(script.driver_kind) & 1) != 0 ? kDriverKindWinUsb : kDriverKindLegacy;
  const platform::Guid& interface_class =
      kind == kDriverKindWinUsb ? WinUsbInterfaceClass : LegacyInterfaceClass;
  const AnsiString narrow_path = platform::Narrow(path);

  int product = 0, release = 0;
  KVUSB::DetermineProductID(narrow_path, product, release, static_cast<unsigned>(kind));

  // The registry and a window's message handling, so the reconnection waits
  // see the device leave and come back when the tape says so.
  DeviceChangeTarget target;
  KVUSB::SetManageDeviceMap(true);
  platform::MessageQueue::Instance().SetPumpHook([&] {
    const uint8_t recorded = tape.recording() && script.bus_changes ? script.bus_changes() : 0;
    const uint8_t changes = tape.U8(recorded);
    if (changes & kRemovalBit) Post(target, platform::DBT_DEVICEREMOVECOMPLETE, interface_class, path);
    if (changes & kArrivalBit) Post(target, platform::DBT_DEVICEARRIVAL, interface_class, path);
  });
  StatusSink sink;
  int result = kNoProcedure;
  SetStatusCallbacks(Bind(&sink, &StatusSink::Line), Bind(&sink, &StatusSink::Append), 1);

  {
    auto device = std::make_unique<KVR7FWUpdateDevice>(kind);
    device->DoOpenDevice(narrow_path);
    CheckTexts(*device);
    DeviceCheck(tape, *device);
    if (kind != kDriverKindWinUsb) PipeStream(tape, *device);
    result = Procedure(tape, script, *device);
    // Last: the generic driver does not know this command, and a failed
    // command closes the device.
    uint32_t frame = 0;
    device->GetCurrentFrameNumber(frame);
  }

  SetStatusCallbacks({}, {}, 0);
  platform::MessageQueue::Instance().SetPumpHook({});
  platform::MessageQueue::Instance().Forget(&target);
  KVUSB::SetManageDeviceMap(false);
  KVUSB::ClearDeviceChangeCallbacks();
  platform::SetMessageBoxSink({});
  platform::Install(nullptr);
  return result;
}

}  // namespace kvfuzz::usb_replies
