/*
 * Answers the driver's I/O control codes through the generic WinUSB interface. DoOpenDevice
 * obtains the device file and then the interface on it; SendUSBCommand passes each supported code
 * to a handler, which returns 0, or -1 with the cause left in the platform's last error. Pipe
 * commands look up a table that SetInterface fills, so they find no valid pipe before it has run.
 * Streaming codes go to one PipeBuffer per pipe, and DoCloseDriver stops those buffers before it
 * releases the interface they read from.
 */
#include "winusb/kv_winusb.h"

#include <cstring>

#include "platform/backend.h"
#include "platform/last_error.h"
#include "platform/strings.h"
#include "usb/kv_driver_interface.h"
#include "usb/kv_requests.h"
#include "winusb/last_error_keeper.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = -1;

constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kConfigurationDescriptorType = 2;

// The version record answered for the generic driver: 4.0.19041,
// "WinUSB" of "21.06.06".
constexpr uint16_t kVersionWord0 = 10;
constexpr uint16_t kVersionWord2 = 0;
constexpr uint32_t kVersionBuild = 19041;
constexpr uint16_t kVersionMajor = 4;
constexpr uint16_t kVersionMinor = 0;
constexpr char kVersionName[] = "WinUSB";
constexpr char kVersionDate[] = "21.06.06";

// Leaves the last error alone, so the cause set by a failing platform call reaches the caller.
int Result(bool ok) { return ok ? kOk : kFailed; }

int Unsupported() {
  platform::SetLastError(platform::ERROR_NOT_SUPPORTED);
  return kFailed;
}

int BadArgument() {
  platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
  return kFailed;
}

void SetReturned(uint32_t* returned, uint32_t count) {
  if (returned != nullptr) *returned = count;
}

void StoreInt32(void* out, int32_t value) {
  std::memcpy(out, &value, sizeof(value));
}

}  // namespace

KVWinUSB::KVWinUSB() = default;

KVWinUSB::~KVWinUSB() { DoCloseDriver(); }

// An open device is closed first, so a failed open leaves the object closed and not still on the
// old device. Success leaves the pipe table empty: SetInterface must follow before a pipe can be
// used.
int KVWinUSB::DoOpenDevice(const AnsiString& path) {
  DoCloseDriver();
  open_error_code_ = 0;
  open_error_text_.clear();
  // 1. The interface path as a file for overlapped I/O.
  std::unique_ptr<platform::UsbDeviceFile> file =
      platform::Current().Usb().Open(platform::Widen(path));
  if (file == nullptr) {
    RememberOpenError();
    return kFailed;
  }
  // 2. The generic USB interface on it; the file is closed again without it.
  std::unique_ptr<platform::WinUsbInterface> usb = file->Initialize();
  if (usb == nullptr) {
    RememberOpenError();
    // Closing the file may replace the last error that Initialize left, so the keeper is created
    // before the reset and outlives it.
    LastErrorKeeper keep;
    file.reset();
    return kFailed;
  }
  // The handles move in only once both exist. DoCloseDriver tests just the file and SendUSBCommand
  // just the interface, so one without the other would break those checks.
  file_handle = std::move(file);
  interface_handle = std::move(usb);
  // 3. The device expects this request at every open under this driver; its
  //    answer does not matter.
  platform::UsbSetupPacket setup{kvreq::kRequestTypeOut, kvreq::kConfig,
                                 kvreq::kConfigWinUsbOpenValue,
                                 kvreq::kConfigWinUsbOpenIndex, 0};
  uint32_t transferred = 0;
  interface_handle->ControlTransfer(setup, nullptr, 0, &transferred);
  return kOk;
}

// Must run directly after the failed platform call, before another call can overwrite the last
// error. SendUSBCommand hands the saved error to callers that go on after a failed open.
void KVWinUSB::RememberOpenError() {
  open_error_code_ = platform::GetLastError();
  open_error_text_ = platform::LastErrorText();
}

// On a closed object this does nothing and succeeds, which the destructor and DoOpenDevice count
// on. The saved open error is not cleared here; it lasts until the next open.
int KVWinUSB::DoCloseDriver() {
  if (file_handle == nullptr) return kOk;
  LastErrorKeeper keep;
  // No reader may outlive the interface it reads from.
  StopAllStreams();
  // The buffers hold a plain pointer to the interface, which would dangle after the reset that
  // follows.
  for (PipeBuffer& buffer : pipe_buffers) buffer.interface_handle = nullptr;
  interface_handle.reset();
  file_handle.reset();
  alternate_setting = 0;
  pipe_count = 0;
  return kOk;
}

int KVWinUSB::SendUSBCommand(uint32_t code, const void* in, uint32_t in_len,
                             void* out, uint32_t out_len, uint32_t* returned,
                             const char* /*failure_text*/) {
  if (interface_handle == nullptr) {
    if (open_error_code_ != 0)
      platform::SetLastError(open_error_code_, open_error_text_);
    else
      platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return kFailed;
  }
  const uint32_t pipe = PipeNumberOf(in, in_len);
  switch (code) {
    case IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR:
      return GetDescriptor(kDeviceDescriptorType, out, out_len, returned);
    case IOCTL_KVUSB_GET_CONFIGURATION_DESCRIPTOR:
      return GetDescriptor(kConfigurationDescriptorType, out, out_len,
                           returned);
    case IOCTL_KVUSB_SET_INTERFACE:
      return SetInterface(in, in_len);
    case IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST:
      return VendorRequest(in, in_len, out, out_len, returned);
    case IOCTL_KVUSB_BULK_READ:
      return BulkRead(pipe, out, out_len, returned);
    case IOCTL_KVUSB_BULK_WRITE:
      return BulkWrite(pipe, out, out_len, returned);
    case IOCTL_KVUSB_ABORT_PIPE:
    case IOCTL_KVUSB_RESET_PIPE:
      return PipeControl(code, pipe);
    case IOCTL_KVUSB_GET_DRIVER_VERSION:
      return VersionRequest(out, out_len, returned);
    case IOCTL_KVUSB_START_STREAMING:
    case IOCTL_KVUSB_STOP_STREAMING:
    case IOCTL_KVUSB_STREAM_READ:
    case IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW:
    case IOCTL_KVUSB_STREAM_CURRENT_DATA_COUNT:
    case IOCTL_KVUSB_STREAM_STOP_PENDING:
      // The streaming emulation: one pipe buffer per pipe number.
      return StreamCommand(code, pipe, in, in_len, out, out_len, returned);
    default:
      // Frame number, reset, power cycle, suspend, resume, time-out and
      // unknown codes have no counterpart under this driver.
      return Unsupported();
  }
}

// One unsigned comparison also refuses negative numbers: -1 arrives as 4294967295. With pipe_count
// 2, pipes 0 and 1 pass.
bool KVWinUSB::IsValidPipe(uint32_t pipe) const {
  return pipe < static_cast<uint32_t>(pipe_count);
}

// A missing or short record yields -1, which IsValidPipe refuses. Longer records are accepted, so
// the stream start record must also begin with the pipe number in its first four bytes.
uint32_t KVWinUSB::PipeNumberOf(const void* in, uint32_t in_len) {
  int32_t pipe = -1;
  if (in != nullptr && in_len >= sizeof(pipe)) std::memcpy(&pipe, in, sizeof(pipe));
  return static_cast<uint32_t>(pipe);
}

int KVWinUSB::GetDescriptor(uint8_t type, void* out, uint32_t out_len,
                            uint32_t* returned) {
  uint32_t transferred = 0;
  const bool ok = interface_handle->GetDescriptor(
      type, 0, 0, static_cast<uint8_t*>(out), out_len, &transferred);
  if (ok) SetReturned(returned, transferred);
  return Result(ok);
}

int KVWinUSB::SetInterface(const void* in, uint32_t in_len) {
  if (in == nullptr || in_len < sizeof(_SET_INTERFACE_CONTROL))
    return BadArgument();
  _SET_INTERFACE_CONTROL request;
  std::memcpy(&request, in, sizeof(request));
  // 1. The interface number is not used: the handle of the open is the one
  //    interface there is.
  if (!interface_handle->SetCurrentAlternateSetting(request.alternateSetting)) {
    // The old pipe table may name endpoints that the device no longer offers; a count of 0 makes
    // IsValidPipe refuse them.
    alternate_setting = 0;
    pipe_count = 0;
    return kFailed;
  }
  alternate_setting = request.alternateSetting;
  // 2. The setting's endpoints, in the order the interface reports them.
  platform::UsbInterfaceDescriptor descriptor{};
  const uint8_t setting = static_cast<uint8_t>(alternate_setting);
  if (!interface_handle->QueryInterfaceSettings(setting, &descriptor)) {
    pipe_count = 0;
    return kFailed;
  }
  // 3. Rebuilt from scratch; pipes mapped before a failing query stay.
  pipe_count = 0;
  // A pipe number is the position in this order, not an endpoint address. With three endpoints and
  // a failing query at index 2, the command returns -1 but pipe_count is 2, so pipes 0 and 1
  // remain usable. Endpoints past kMaxPipes are left out without an error.
  for (uint8_t index = 0; index < descriptor.bNumEndpoints && index < kMaxPipes;
       ++index) {
    platform::PipeInformation info{};
    if (!interface_handle->QueryPipe(setting, index, &info)) return kFailed;
    PipeBuffer& buffer = pipe_buffers[pipe_count];
    buffer.interface_handle = interface_handle.get();
    buffer.max_packet_size = info.MaximumPacketSize;
    pipe_ids[pipe_count] = info.PipeId;
    ++pipe_count;
  }
  return kOk;
}

int KVWinUSB::VendorRequest(const void* in, uint32_t in_len, void* out,
                            uint32_t out_len, uint32_t* returned) {
  if (in == nullptr || in_len < sizeof(_VENDOR_OR_CLASS_REQUEST_CONTROL))
    return BadArgument();
  _VENDOR_OR_CLASS_REQUEST_CONTROL request;
  std::memcpy(&request, in, sizeof(request));
  platform::UsbSetupPacket setup{};
  // Packs the USB request type byte: direction in bit 7, type in bits 5 and 6, recipient below.
  // Direction 1, type 2 and recipient 0 give 0x80 | 0x40 = 0xC0.
  setup.RequestType = static_cast<uint8_t>((request.direction << 7) |
                                           (request.requestType << 5) |
                                           request.recipient);
  setup.Request = request.request;
  setup.Value = request.value;
  setup.Index = request.index;
  setup.Length = static_cast<uint16_t>(out_len);
  uint32_t transferred = 0;
  const bool ok = interface_handle->ControlTransfer(
      setup, static_cast<uint8_t*>(out), out_len, &transferred);
  if (ok) SetReturned(returned, transferred);
  return Result(ok);
}

int KVWinUSB::BulkRead(uint32_t pipe, void* out, uint32_t out_len,
                       uint32_t* returned) {
  if (!IsValidPipe(pipe)) return BadArgument();
  uint32_t transferred = 0;
  const bool ok = interface_handle->ReadPipe(
      pipe_ids[pipe], static_cast<uint8_t*>(out), out_len, &transferred,
      nullptr);
  if (ok) SetReturned(returned, transferred);
  return Result(ok);
}

int KVWinUSB::BulkWrite(uint32_t pipe, const void* out, uint32_t out_len,
                        uint32_t* returned) {
  if (!IsValidPipe(pipe)) return BadArgument();
  uint32_t transferred = 0;
  const bool ok = interface_handle->WritePipe(
      pipe_ids[pipe], static_cast<const uint8_t*>(out), out_len, &transferred);
  if (ok) SetReturned(returned, transferred);
  return Result(ok);
}

int KVWinUSB::PipeControl(uint32_t code, uint32_t pipe) {
  if (!IsValidPipe(pipe)) return BadArgument();
  if (code == IOCTL_KVUSB_ABORT_PIPE)
    return Result(interface_handle->AbortPipe(pipe_ids[pipe]));
  return Result(interface_handle->ResetPipe(pipe_ids[pipe]));
}

// The answer consists of constants and the device is not asked, yet it must be open, because
// SendUSBCommand refuses a closed one first.
int KVWinUSB::VersionRequest(void* out, uint32_t out_len, uint32_t* returned) {
  if (out == nullptr || out_len < sizeof(_DRIVER_VERSION))
    return BadArgument();
  _DRIVER_VERSION version;
  std::memset(&version, 0, sizeof(version));
  version.word0 = kVersionWord0;
  version.word2 = kVersionWord2;
  version.build = kVersionBuild;
  // sizeof counts the ending zero, so "WinUSB" copies 7 bytes and the zeroed record pads the rest.
  // The field must be at least that long.
  std::memcpy(version.name, kVersionName, sizeof(kVersionName));
  std::memcpy(version.date, kVersionDate, sizeof(kVersionDate));
  version.major = kVersionMajor;
  version.minor = kVersionMinor;
  std::memcpy(out, &version, sizeof(version));
  SetReturned(returned, sizeof(version));
  return kOk;
}

int KVWinUSB::StreamCommand(uint32_t code, uint32_t pipe, const void* in,
                            uint32_t in_len, void* out, uint32_t out_len,
                            uint32_t* returned) {
  switch (code) {
    case IOCTL_KVUSB_START_STREAMING:
      return StartStream(pipe, in, in_len);
    case IOCTL_KVUSB_STOP_STREAMING:
      if (IsValidPipe(pipe)) pipe_buffers[pipe].StopStreaming();
      return kOk;
    case IOCTL_KVUSB_STREAM_READ:
      return StreamRead(pipe, out, out_len, returned);
    default:
      return StreamQuery(code, pipe, out, out_len, returned);
  }
}

int KVWinUSB::StartStream(uint32_t pipe, const void* in, uint32_t in_len) {
  // A null `in` needs no test of its own: PipeNumberOf has turned it into -1, which IsValidPipe
  // refuses. The refusal returns success, so the result does not tell whether a stream runs.
  if (!IsValidPipe(pipe) || in_len < sizeof(_STREAM_START_CONTROL)) return kOk;
  _STREAM_START_CONTROL start;
  std::memcpy(&start, in, sizeof(start));
  // The mode belongs to the legacy driver. A start while streaming (or one
  // the buffer refuses, also for want of a reader thread) changes nothing
  // and is not reported; a refused start shows as stop-pending 0.
  pipe_buffers[pipe].StartStreaming(pipe_ids[pipe], start.transferSize,
                                    start.bufferSize);
  return kOk;
}

int KVWinUSB::StreamRead(uint32_t pipe, void* out, uint32_t out_len,
                         uint32_t* returned) {
  // Unlike in BulkRead, an unmapped pipe is no error: the caller gets success with a count of 0.
  uint32_t count = 0;
  if (IsValidPipe(pipe) && out != nullptr) {
    // ReadBuffer takes a signed count. A length of 3000000000 would turn negative in a plain cast,
    // so it is cut to 2147483647.
    const int32_t wanted = out_len > INT32_MAX ? INT32_MAX : int32_t(out_len);
    count = static_cast<uint32_t>(pipe_buffers[pipe].ReadBuffer(
        static_cast<uint8_t*>(out), wanted));
  }
  SetReturned(returned, count);
  return kOk;
}

int KVWinUSB::StreamQuery(uint32_t code, uint32_t pipe, void* out,
                          uint32_t out_len, uint32_t* returned) {
  // For the data count and stop-pending queries, an unusable pipe or buffer returns success with
  // `out` and `returned` untouched, so a caller must preset its variable.
  const bool answerable =
      IsValidPipe(pipe) && out != nullptr && out_len >= sizeof(int32_t);
  // Only the overflow query fails for a pipe number without mapping.
  if (!answerable)
    return code == IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW ? BadArgument() : kOk;
  PipeBuffer& buffer = pipe_buffers[pipe];
  int32_t answer = 0;
  switch (code) {
    case IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW:
      answer = buffer.overflow.load(std::memory_order_relaxed);
      break;
    case IOCTL_KVUSB_STREAM_CURRENT_DATA_COUNT:
      answer = buffer.CurrentDataCount();
      break;
    default:  // IOCTL_KVUSB_STREAM_STOP_PENDING
      answer = buffer.StopPending();
      break;
  }
  StoreInt32(out, answer);
  SetReturned(returned, sizeof(answer));
  return kOk;
}

// Walks the whole array and not just pipe_count entries, because a later SetInterface may have
// shortened the table while a higher pipe still streams.
void KVWinUSB::StopAllStreams() {
  for (PipeBuffer& buffer : pipe_buffers)
    if (buffer.StopPending() != 0) buffer.StopStreaming();
}
