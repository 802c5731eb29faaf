/*
 * Carries out the I/O control codes of a legacy driver by turning them into control and bulk calls
 * on a DeviceModel. Ioctl checks the buffers and the suspended state once, then hands the code to
 * a helper that checks its own record. Pipe numbers are looked up in pipes_, which is replaced
 * together with streams_ when a setting is selected or the device is power-cycled. No thread runs
 * here: a started stream is just an entry in streams_ until a stream query reads the device into
 * it. The class has no lock, so calls on one object must not overlap.
 */
#include "sim/legacy_driver_model.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/last_error.h"
#include "sim/device_protocol.h"
#include "sim/legacy_ioctl.h"

namespace sim {
namespace p = protocol;
namespace {

constexpr uint32_t kVersionRecordRevision = 1;  // first word of the version record

uint16_t Get16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
// Copied with memcpy because a caller's record need not be aligned for a 32-bit read. The result
// is signed, so callers can reject negative pipes and sizes.
int32_t Get32(const void* in) {
  int32_t v;
  std::memcpy(&v, in, sizeof v);
  return v;
}
void Store16(uint8_t* b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
void Store32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

LegacyDriverModel::LegacyDriverModel(DeviceModel& device)
    : device_(device), pipes_(device.Endpoints(0)) {}

// Lets a helper fail in one return statement. A null `error` drops the code, and the returned
// count stays at the 0 that Ioctl stored.
bool LegacyDriverModel::Fail(uint32_t code, uint32_t* error) const {
  if (error) *error = code;
  return false;
}

bool LegacyDriverModel::Ioctl(uint32_t code, const void* in, uint32_t in_len, void* out,
                              uint32_t out_len, uint32_t* returned, uint32_t* error) {
  // With a stand-by target for the count, the helpers can write `*returned` without testing it for
  // null.
  uint32_t dummy = 0;
  if (returned == nullptr) returned = &dummy;
  *returned = 0;
  // A null buffer is accepted only with length 0. The helpers rely on this: once they have checked
  // a minimum length, they read or write the buffer without a null test.
  if ((in == nullptr && in_len > 0) || (out == nullptr && out_len > 0)) {
    return Fail(platform::ERROR_INVALID_PARAMETER, error);
  }
  // These codes fail while the driver is suspended. Codes outside the list still work then, and
  // kResume has to, since it is what ends the suspension.
  const bool transfer = code == legacy::kGetDeviceDescriptor ||
                        code == legacy::kGetConfigurationDescriptor ||
                        code == legacy::kSetInterface || code == legacy::kVendorRequest ||
                        code == legacy::kBulkRead || code == legacy::kBulkWrite;
  if (suspended_ && transfer) return Fail(platform::ERROR_GEN_FAILURE, error);

  switch (code) {
    case legacy::kGetDeviceDescriptor:
      return Descriptor(p::kDescriptorDevice << 8, out, out_len, returned, error);
    case legacy::kGetConfigurationDescriptor:
      return Descriptor(p::kDescriptorConfiguration << 8, out, out_len, returned, error);
    case legacy::kPowerCycle:
      // The handler replaces the direct PowerOn call, so the device is not booted a second time
      // from here when the bus takes over.
      if (power_cycle_) power_cycle_();
      else device_.PowerOn();
      // A power cycle puts the pipe numbers back to those of setting 0. The streams are dropped
      // with them, because they belong to endpoints of the setting in use before.
      pipes_ = device_.Endpoints(0);
      streams_.clear();
      return true;
    case legacy::kReset:
      return true;
    case legacy::kResetPipe:
    case legacy::kAbortPipe: {
      EndpointInfo endpoint;
      // Only the pipe number is checked; a stream open on that pipe keeps its buffer and its
      // overflow mark.
      if (!PipeEndpoint(in, in_len, &endpoint)) return Fail(platform::ERROR_INVALID_PARAMETER, error);
      return true;
    }
    case legacy::kSetInterface:
      return SetInterface(in, in_len, error);
    case legacy::kBulkRead:
      return BulkRead(in, in_len, out, out_len, returned, error);
    case legacy::kBulkWrite:
      return BulkWrite(in, in_len, out, out_len, returned, error);
    case legacy::kGetFrameNumber:
      return Put32(frames_ ? frames_() : 0, out, out_len, returned, error);
    case legacy::kVendorRequest:
      return VendorRequest(in, in_len, out, out_len, returned, error);
    case legacy::kVersion:
      return Version(out, out_len, returned, error);
    case legacy::kStartStream:
      return StartStream(in, in_len, error);
    case legacy::kStopStream:
    case legacy::kStreamRead:
    case legacy::kStreamOverflow:
    case legacy::kStreamDataCount:
    case legacy::kStreamStopPending:
      return StreamQuery(code, in, in_len, out, out_len, returned, error);
    case legacy::kSetTimeout:
      if (in_len < 4) return Fail(platform::ERROR_INVALID_PARAMETER, error);
      // Stored as given, even when zero or negative; BulkRead uses the default limit for such
      // values.
      timeout_ = Get32(in);
      return true;
    case legacy::kSuspend:
      suspended_ = true;
      return true;
    case legacy::kResume:
      suspended_ = false;
      return true;
    default:
      return Fail(platform::ERROR_NOT_SUPPORTED, error);
  }
}

// Takes the pipe number from the first four bytes of a record, which is where each record that
// names a pipe keeps it. The number is an index into pipes_, so with two endpoints 0 and 1 are
// valid and 2 is refused. `*endpoint` is written only on success.
bool LegacyDriverModel::PipeEndpoint(const void* in, uint32_t in_len,
                                     EndpointInfo* endpoint) const {
  if (in_len < 4) return false;
  const int32_t pipe = Get32(in);
  if (pipe < 0 || static_cast<std::size_t>(pipe) >= pipes_.size()) return false;
  *endpoint = pipes_[static_cast<std::size_t>(pipe)];
  return true;
}

// `value` carries the descriptor type in its high byte and descriptor index 0 in its low byte, as
// the USB standard lays out wValue. A buffer larger than a control transfer allows is not an error
// here: the request is shortened, while VendorRequest refuses it.
bool LegacyDriverModel::Descriptor(uint16_t value, void* out, uint32_t out_len,
                                   uint32_t* returned, uint32_t* error) {
  // The driver fetches descriptors from the device, so they reach it as
  // GET_DESCRIPTOR requests.
  const uint32_t length = std::min(out_len, p::kMaxControlLength);
  const platform::UsbSetupPacket setup{p::kDirIn | p::kTypeStandard | p::kRecipientDevice,
                                       p::kGetDescriptor, value, 0,
                                       static_cast<uint16_t>(length)};
  const int n = device_.Control(setup, static_cast<uint8_t*>(out), length);
  if (n < 0) return Fail(platform::ERROR_GEN_FAILURE, error);
  *returned = static_cast<uint32_t>(n);
  return true;
}

bool LegacyDriverModel::SetInterface(const void* in, uint32_t in_len, uint32_t* error) {
  if (in_len < legacy::kSetInterfaceRecordSize) return Fail(platform::ERROR_INVALID_PARAMETER, error);
  const auto* record = static_cast<const uint8_t*>(in);
  // The record holds the interface number first and the alternate setting second, whereas the
  // setup packet wants the setting in wValue and the interface in wIndex, hence the swapped order.
  const platform::UsbSetupPacket setup{p::kTypeStandard | p::kRecipientInterface,
                                       p::kSetInterface, record[1], record[0], 0};
  if (device_.Control(setup, nullptr, 0) < 0) return Fail(platform::ERROR_GEN_FAILURE, error);
  // Reached only after the device accepted the setting; on a stall the old pipe numbers and
  // streams stay valid.
  pipes_ = device_.Endpoints(record[1]);
  streams_.clear();
  return true;
}

bool LegacyDriverModel::VendorRequest(const void* in, uint32_t in_len, void* out,
                                      uint32_t out_len, uint32_t* returned, uint32_t* error) {
  if (in_len < legacy::kVendorRecordSize || out_len > p::kMaxControlLength) {
    return Fail(platform::ERROR_INVALID_PARAMETER, error);
  }
  const auto* r = static_cast<const uint8_t*>(in);
  // Packs the three record bytes into bmRequestType: direction in bit 7, type in bits 5 and 6,
  // recipient in the low five bits. For example direction 1, type 2 and recipient 0 give 0x80 |
  // 0x40 | 0 = 0xC0. The masks keep stray high bits of one field out of its neighbours.
  const uint8_t request_type =
      static_cast<uint8_t>(((r[legacy::kVendorOffsetDirection] & 1) << 7) |
                           ((r[legacy::kVendorOffsetType] & 3) << 5) |
                           (r[legacy::kVendorOffsetRecipient] & 0x1F));
  const platform::UsbSetupPacket setup{request_type, r[legacy::kVendorOffsetRequest],
                                       Get16(r + legacy::kVendorOffsetValue),
                                       Get16(r + legacy::kVendorOffsetIndex),
                                       static_cast<uint16_t>(out_len)};
  // The same buffer serves both directions: it holds the bytes to send for an OUT request and
  // takes the reply for an IN request. Its length becomes wLength.
  const int n = device_.Control(setup, static_cast<uint8_t*>(out), out_len);
  if (n < 0) return Fail(platform::ERROR_GEN_FAILURE, error);
  *returned = static_cast<uint32_t>(n);
  return true;
}

bool LegacyDriverModel::Version(void* out, uint32_t out_len, uint32_t* returned,
                                uint32_t* error) const {
  if (out_len < legacy::kVersionRecordSize) return Fail(platform::ERROR_INSUFFICIENT_BUFFER, error);
  auto* r = static_cast<uint8_t*>(out);
  // Clearing the record first gives both strings their terminator, as strncpy below copies at most
  // one byte less than each field, and zeroes the bytes no field covers.
  std::memset(r, 0, legacy::kVersionRecordSize);
  // The type needs its namespace here, since inside the class plain Version names this method. The
  // number comes from the device's profile, while name and date are fixed constants.
  const sim::Version v = device_.profile().driver_version;
  Store16(r, kVersionRecordRevision);
  Store32(r + legacy::kVersionOffsetBuild, v.build);
  std::strncpy(reinterpret_cast<char*>(r + legacy::kVersionOffsetName), kDriverName,
               legacy::kVersionNameSize - 1);
  std::strncpy(reinterpret_cast<char*>(r + legacy::kVersionOffsetDate), kDriverDate,
               legacy::kVersionDateSize - 1);
  Store16(r + legacy::kVersionOffsetMajor, v.major);
  Store16(r + legacy::kVersionOffsetMinor, v.minor);
  *returned = legacy::kVersionRecordSize;
  return true;
}

bool LegacyDriverModel::BulkRead(const void* in, uint32_t in_len, void* out, uint32_t out_len,
                                 uint32_t* returned, uint32_t* error) {
  EndpointInfo endpoint;
  if (!PipeEndpoint(in, in_len, &endpoint) || !endpoint.IsIn() ||
      endpoint.TransferType() != kTransferBulk) {
    return Fail(platform::ERROR_INVALID_PARAMETER, error);
  }
  // A synchronous read waits (in real time) until the device sends data or
  // the driver's time-out passes.
  const uint32_t limit_ms = timeout_ > 0 ? static_cast<uint32_t>(timeout_) : kDefaultReadTimeoutMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (true) {
    const int n = device_.BulkIn(endpoint.address, static_cast<uint8_t*>(out), out_len);
    if (n < 0) return Fail(platform::ERROR_GEN_FAILURE, error);
    // A read of length 0 finishes at once; otherwise 0 bytes means the device has nothing yet and
    // the loop goes on. A short read counts as success.
    if (n > 0 || out_len == 0) {
      *returned = static_cast<uint32_t>(n);
      return true;
    }
    // The deadline is checked after the read, so the device is asked at least once however short
    // the limit is.
    if (std::chrono::steady_clock::now() >= deadline) return Fail(platform::ERROR_SEM_TIMEOUT, error);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool LegacyDriverModel::BulkWrite(const void* in, uint32_t in_len, void* out, uint32_t out_len,
                                  uint32_t* returned, uint32_t* error) {
  EndpointInfo endpoint;
  if (!PipeEndpoint(in, in_len, &endpoint) || endpoint.IsIn() ||
      endpoint.TransferType() != kTransferBulk) {
    return Fail(platform::ERROR_INVALID_PARAMETER, error);
  }
  // The bytes to send arrive in the `out` buffer; `in` holds just the pipe number. The count
  // reported is the one the device gives, which may be below `out_len`.
  const int n = device_.BulkOut(endpoint.address, static_cast<const uint8_t*>(out), out_len);
  if (n < 0) return Fail(platform::ERROR_GEN_FAILURE, error);
  *returned = static_cast<uint32_t>(n);
  return true;
}

// Registers a stream without reading anything yet; the first StreamQuery on the pipe starts to
// fill it. A second start on the same endpoint is refused as busy until the stream is stopped or
// dropped.
bool LegacyDriverModel::StartStream(const void* in, uint32_t in_len, uint32_t* error) {
  if (in_len < legacy::kStreamStartRecordSize) return Fail(platform::ERROR_INVALID_PARAMETER, error);
  EndpointInfo endpoint;
  const auto* r = static_cast<const uint8_t*>(in);
  const int32_t transfer_size = Get32(r + 4);
  const int32_t buffer_size = Get32(r + 12);
  // Both sizes must be positive before the casts below, which would turn a negative size into a
  // huge unsigned one.
  if (!PipeEndpoint(in, in_len, &endpoint) || !endpoint.IsIn() ||
      endpoint.TransferType() != kTransferBulk || transfer_size <= 0 || buffer_size <= 0) {
    return Fail(platform::ERROR_INVALID_PARAMETER, error);
  }
  if (streams_.count(endpoint.address)) return Fail(platform::ERROR_BUSY, error);
  Stream stream;
  stream.transfer_size = static_cast<uint32_t>(transfer_size);
  // The buffer holds at least one whole transfer: a buffer of 4096 with transfers of 65536 gets a
  // capacity of 65536.
  stream.capacity = std::max(static_cast<uint32_t>(buffer_size), stream.transfer_size);
  streams_.emplace(endpoint.address, std::move(stream));
  return true;
}

void LegacyDriverModel::Fill(uint8_t endpoint, Stream& stream) {
  // The driver reads continuously into its buffer, one transfer after
  // another; what arrives while the buffer is full is lost and reported as
  // an overflow.
  while (true) {
    // With capacity 100 and transfers of 64, a busy device fills the buffer with 64 and then 36
    // bytes. Room is now 0, so one more transfer of 64 is read and dropped. Had the device sent
    // nothing at that point, the buffer would be exactly full with no overflow.
    const uint32_t room = stream.capacity - static_cast<uint32_t>(stream.data.size());
    const uint32_t want = room == 0 ? stream.transfer_size : std::min(room, stream.transfer_size);
    const uint32_t got = ReadTransfer(endpoint, want, room == 0 ? nullptr : &stream.data);
    if (got == 0) return;
    // Returning after one lost transfer ends the loop even when the device can send without limit.
    // The mark is not cleared by reading; it goes away with the stream.
    if (room == 0) {
      stream.overflow = 1;
      return;
    }
  }
}

uint32_t LegacyDriverModel::ReadTransfer(uint8_t endpoint, uint32_t want,
                                         std::deque<uint8_t>* keep) {
  // The transfer size is the caller's (up to 2 GiB), so the bytes pass
  // through a scratch piece of bounded size: the buffer grows only by what
  // the device sent. Pieces are whole cost blocks, so a transfer costs the
  // same virtual time as in one piece.
  uint32_t got = 0;
  while (got < want) {
    const uint32_t piece = std::min(want - got, kTransferPiece);
    if (scratch_.size() < piece) scratch_.resize(piece);
    const int n = device_.BulkIn(endpoint, scratch_.data(), piece);
    // A failed read ends the transfer just like an empty one, and the bytes already gathered still
    // count.
    if (n <= 0) break;
    if (keep != nullptr) keep->insert(keep->end(), scratch_.begin(), scratch_.begin() + n);
    got += static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < piece) break;  // the device has no more now
  }
  return got;
}

bool LegacyDriverModel::StreamQuery(uint32_t code, const void* in, uint32_t in_len, void* out,
                                    uint32_t out_len, uint32_t* returned, uint32_t* error) {
  EndpointInfo endpoint;
  if (!PipeEndpoint(in, in_len, &endpoint)) return Fail(platform::ERROR_INVALID_PARAMETER, error);
  auto it = streams_.find(endpoint.address);
  Stream* stream = it == streams_.end() ? nullptr : &it->second;
  // The buffer is brought up to date before the code is looked at, so counts, data and the
  // overflow mark reflect what the device has sent by now.
  if (stream) Fill(endpoint.address, *stream);
  switch (code) {
    case legacy::kStopStream:
      // Stopping a pipe that has no stream also succeeds. The erase leaves `it` and `stream`
      // dangling, so the method must return right after it.
      if (stream) streams_.erase(it);
      return true;
    case legacy::kStreamRead: {
      if (!stream) return true;  // nothing streamed: 0 bytes
      // Hands out the oldest bytes first and removes them, which makes room for the next Fill.
      // What does not fit in the caller's buffer stays queued.
      const uint32_t n = std::min(out_len, static_cast<uint32_t>(stream->data.size()));
      std::copy_n(stream->data.begin(), n, static_cast<uint8_t*>(out));
      stream->data.erase(stream->data.begin(), stream->data.begin() + n);
      *returned = n;
      return true;
    }
    case legacy::kStreamOverflow:
      // Without a stream this query is an error, unlike the read, the data count and the
      // stop-pending query, which answer 0.
      if (!stream) return Fail(platform::ERROR_INVALID_PARAMETER, error);
      return Put32(stream->overflow, out, out_len, returned, error);
    case legacy::kStreamDataCount:
      return Put32(stream ? static_cast<uint32_t>(stream->data.size()) : 0, out, out_len,
                   returned, error);
    default:  // stop pending: 1 while the driver holds a stream buffer
      return Put32(stream ? 1 : 0, out, out_len, returned, error);
  }
}

// Shared answer for the codes that return one number. A larger buffer is accepted, but only its
// first four bytes are written.
bool LegacyDriverModel::Put32(uint32_t value, void* out, uint32_t out_len, uint32_t* returned,
                              uint32_t* error) const {
  if (out_len < 4) return Fail(platform::ERROR_INSUFFICIENT_BUFFER, error);
  Store32(static_cast<uint8_t*>(out), value);
  *returned = 4;
  return true;
}

}  // namespace sim
