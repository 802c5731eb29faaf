/*
 * Simulates a USB device that can take new firmware, by answering control and bulk transfers from
 * a configuration and a small set of update variables. A control transfer passes through fault
 * injection, is dispatched by type and direction, and is then traced, charged and, if it asked for
 * one, reported as a restart. An update runs in order: open a swap (in the application), send the
 * header, send the body on the bulk pipe, finish, start; the loader skips the opening and
 * finishing steps. A restart request stores what to boot, and the change takes effect when the
 * device comes back. Both transfer directions and the queries share this state under mutex_, which
 * is released before the clock, the restart handler or the data listeners are called.
 */
#include "sim/firmware_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "firmware/kvr7_image_format.h"
#include "sim/device_protocol.h"

namespace sim {
namespace p = protocol;
namespace {

// IN data is a running pattern: the byte at stream position p is p % 251. Since 251 divides no
// power-of-two block size, a lost block shows as a jump; 512 missing bytes shift the pattern by
// 10.
constexpr uint32_t kStreamModulus = 251;
constexpr uint32_t kNoCheckValue = 0xFFFFFFFF;  // first check value without a header
constexpr uint16_t kFrameMask = 0x7FF;           // USB frame numbers are 11 bits
constexpr uint32_t kTimerUnitMs = 10;

// Little-endian whatever the host's byte order: 0x12345678 is stored as 78 56 34 12. The caller
// provides four writable bytes.
void Put32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies `reply` into the caller's buffer, never more than it asked for.
int Reply(const std::vector<uint8_t>& reply, uint8_t* data, uint32_t length) {
  // A host may ask for less than the full reply and gets just the start of it. With a null `data`
  // nothing is written, yet the count is still returned.
  const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(reply.size()));
  if (n > 0 && data != nullptr) std::memcpy(data, reply.data(), n);
  return static_cast<int>(n);
}

std::vector<uint8_t> TextReply(const std::string& text) {
  std::vector<uint8_t> reply(text.begin(), text.end());
  // The terminating zero is part of the reply and counts in its length, so a text of 5 characters
  // answers with 6 bytes.
  reply.push_back(0);
  return reply;
}

std::vector<uint8_t> Value32Reply(uint32_t v) {
  std::vector<uint8_t> reply(4);
  Put32(reply.data(), v);
  return reply;
}

std::string Hex(unsigned value, int digits) {
  char buf[16];
  // `digits` is a minimum width after the prefix: Hex(0x10, 4) gives "0x0010".
  std::snprintf(buf, sizeof buf, "0x%0*x", digits, value);
  return buf;
}

}  // namespace

// The base takes its copy of the name before `config` is moved from, and the counters are sized
// from config_, not from the emptied parameter. fault_calls_ keeps one counter for each entry of
// config_.faults, at the same index.
FirmwareModel::FirmwareModel(DeviceConfig config)
    : DeviceModel(config.name),
      config_(std::move(config)),
      fault_calls_(config_.faults.size(), 0) {}

// ---------------------------------------------------------------- control --

int FirmwareModel::Control(const platform::UsbSetupPacket& setup, uint8_t* data,
                           uint32_t length) {
  const bool in = (setup.RequestType & p::kDirIn) != 0;
  Answer answer;
  {
    // Everything up to the trace line happens under this one lock, so the request, its effect on
    // the state and its line form one step for other threads. Carry() and the handlers below it
    // count on the lock being held already.
    std::lock_guard lock(mutex_);
    // Counts transfers, not real time. It is the fallback clock for frame numbers when the bus has
    // installed no time source.
    ++transfer_ms_;
    // Counted before the fault check, so requests that fail or are refused are included.
    ++request_counts_[setup.Request];
    const RequestFault* fault = ApplicableFault(setup);
    if (fault != nullptr && fault->kind == RequestFault::Kind::kFail) {
      answer.result = -1;  // not carried out
    } else if (!in) {
      // Of the fault kinds, only kFail acts on an OUT request. One that changes replies still
      // counts the call but has nothing to change here.
      answer = Carry(setup, data, length);
    } else {
      // The reply is composed aside and only the bytes actually sent reach
      // the host's buffer: a cut or replaced reply leaves the rest untouched.
      // No reply is longer than a control transfer's 16-bit length, so the
      // scratch space never exceeds that, whatever length the caller names.
      const uint32_t room = std::min(length, p::kMaxControlLength);
      std::vector<uint8_t> reply(room);
      // The request is carried out even when a fault will alter its reply, so its effects on the
      // device stay. A refused request (-1) is not turned into a success by such a fault.
      answer = Carry(setup, reply.data(), room);
      if (fault != nullptr && answer.result >= 0) {
        if (fault->kind == RequestFault::Kind::kReplyLen) {
          // Compared unsigned: a cut at 2^31 or more leaves the reply whole.
          if (fault->reply_len < static_cast<uint32_t>(answer.result)) {
            // A 7-byte identity reply with reply_len 3 reaches the host as 3 bytes; with reply_len
            // 300 it stays at 7.
            answer.result = static_cast<int>(fault->reply_len);
          }
        } else {
          // The injected reply takes the place of the composed one and is itself cut to what the
          // host asked for.
          answer.result = Reply(fault->reply, reply.data(), room);
        }
      }
      if (answer.result > 0 && data != nullptr) std::memcpy(data, reply.data(), answer.result);
    }
    // An identity query for 7 bytes gives "@ name in  0xdf 0x0001 0x0000 7 -> 7". The length shown
    // is the caller's, before it is limited to 16 bits.
    std::string line = "@ " + name() + (in ? " in  " : " out ") + Hex(setup.Request, 2) +
                       " " + Hex(setup.Value, 4) + " " + Hex(setup.Index, 4) + " " +
                       std::to_string(length) + " -> ";
    if (answer.result < 0) line += "fail";
    else line += in ? std::to_string(answer.result) : "ok";
    Trace(line);
  }
  // The lock is gone by now. Charging can advance the clock and run Leave() or Reenumerate(),
  // which take mutex_ themselves and would block if it were still held.
  if (answer.restart) ReportRestart();
  Charge(kControlCostMs);
  return answer.result;
}

const RequestFault* FirmwareModel::ApplicableFault(const platform::UsbSetupPacket& setup) {
  // Every fault counts the calls it matches; the first one whose window
  // covers this call applies.
  const RequestFault* applicable = nullptr;
  // The loop does not stop at the first applicable fault, because later entries must count this
  // call too; otherwise their windows would shift depending on the faults listed before them.
  for (std::size_t i = 0; i < config_.faults.size(); ++i) {
    const RequestFault& fault = config_.faults[i];
    if (!fault.Matches(setup.Request, setup.Value, setup.Index)) continue;
    // Counted from 1: Affects() sees 1 for the first matching call.
    const uint64_t call = ++fault_calls_[i];
    if (applicable == nullptr && fault.Affects(call)) applicable = &fault;
  }
  return applicable;
}

FirmwareModel::Answer FirmwareModel::Carry(const platform::UsbSetupPacket& setup,
                                           uint8_t* data, uint32_t length) {
  // Type decides first, then recipient. Standard requests go on whatever their recipient; vendor
  // requests are answered for the device recipient alone. A default Answer stands for a stall here
  // and in the handlers below.
  const uint8_t type = setup.RequestType & p::kTypeMask;
  const bool in = (setup.RequestType & p::kDirIn) != 0;
  if (type == p::kTypeStandard) return Standard(setup, data, length);
  if (type != p::kTypeVendor) return {};
  if ((setup.RequestType & p::kRecipientMask) != p::kRecipientDevice) return {};
  return in ? VendorIn(setup, data, length) : VendorOut(setup, data, length);
}

FirmwareModel::Answer FirmwareModel::Standard(const platform::UsbSetupPacket& setup,
                                              uint8_t* data, uint32_t length) {
  const bool in = (setup.RequestType & p::kDirIn) != 0;
  // For a descriptor request the high byte of the value is the type and the low byte the index:
  // 0x0302 asks for string 2.
  const uint8_t descriptor_type = static_cast<uint8_t>(setup.Value >> 8);
  const uint8_t descriptor_index = static_cast<uint8_t>(setup.Value);
  switch (setup.Request) {
    case p::kGetDescriptor: {
      if (!in) return {};
      std::vector<uint8_t> d;
      if (descriptor_type == p::kDescriptorDevice && descriptor_index == 0) {
        d = BuildDeviceDescriptor(config_);
      } else if (descriptor_type == p::kDescriptorConfiguration && descriptor_index == 0) {
        d = BuildConfigurationDescriptor(config_);
      } else if (descriptor_type == p::kDescriptorString) {
        d = BuildStringDescriptor(config_, descriptor_index);
      }
      // Nothing was built, either because the type is not served or because there is no such
      // string, so the request stalls instead of returning zero bytes.
      if (d.empty()) return {};
      // A host commonly reads the first 9 bytes of the configuration descriptor to learn its total
      // length and then asks for all of it; the cut in Reply() makes both reads work.
      return {Reply(d, data, length), false};
    }
    case p::kGetStatus:
      if (!in) return {};
      return {Reply({0, 0}, data, length), false};
    case p::kGetConfiguration:
      if (!in) return {};
      return {Reply({1}, data, length), false};
    case p::kSetConfiguration:
      // Values 0 and 1 are both accepted, and each puts interface 0 back on its default setting.
      if (in || setup.Value > 1) return {};
      alt_setting_ = 0;
      return {0, false};
    case p::kGetInterface:
      if (!in || setup.Index != 0) return {};
      return {Reply({alt_setting_}, data, length), false};
    case p::kSetInterface:
      // The namespace is needed: inside the class the plain name finds the member without
      // parameters, which also takes mutex_, already held here. With 2 settings, values 0 and 1
      // pass and 2 stalls.
      if (in || setup.Index != 0 || setup.Value >= sim::AlternateSettingCount(config_)) return {};
      alt_setting_ = static_cast<uint8_t>(setup.Value);
      return {0, false};
    default:
      return {};
  }
}

FirmwareModel::Answer FirmwareModel::VendorIn(const platform::UsbSetupPacket& setup,
                                              uint8_t* data, uint32_t length) {
  if (setup.Request == p::kQuery) return QueryReply(setup.Value, setup.Index, data, length);
  if (setup.Request == p::kUpdate) return UpdateIn(setup.Value, setup.Index, data, length);
  return {};
}

FirmwareModel::Answer FirmwareModel::QueryReply(uint16_t value, uint16_t index, uint8_t* data,
                                                uint32_t length) {
  const bool in_loader = config_.program_state == ProgramState::kLoader;
  switch (value) {
    case p::kQueryIdentity: {
      if (index != 0) return {};
      std::vector<uint8_t> r(p::kIdentitySize);
      Put32(r.data(), config_.firmware.build);
      r[4] = config_.firmware.major;
      r[5] = config_.firmware.minor;
      r[6] = config_.board_revision;
      return {Reply(r, data, length), false};
    }
    case p::kQueryDate:
      if (index != 0) return {};
      return {Reply(TextReply(config_.date), data, length), false};
    case p::kQueryVersionText:
      if (index != 0) return {};
      return {Reply(TextReply(config_.Text()), data, length), false};
    case p::kQueryFrameNumber: {
      if (index != 0) return {};
      // Read once, so both reply bytes come from the same frame number even if the time source
      // moves on.
      const uint16_t frame = FrameNumberLocked();
      return {Reply({static_cast<uint8_t>(frame), static_cast<uint8_t>(frame >> 8)}, data, length),
              false};
    }
    case p::kQueryState: {
      if (index == p::kStateIndexProgram) {
        // The record starts with its own length. Bytes without an assignment below stay zero.
        std::vector<uint8_t> r(p::kProgramStateSize, 0);
        r[0] = p::kProgramStateSize;
        r[2] = config_.board_revision;
        r[4] = in_loader ? p::kStateLoader : p::kStateApplication;
        r[5] = in_loader ? p::kLoaderRevision : p::kApplicationRevision;
        r[6] = swap_open_ ? 1 : 0;
        r[7] = StatusLocked();
        return {Reply(r, data, length), false};
      }
      if (index == p::kStateIndexCheck) {
        // Puts the announced and the computed checksum side by side so that the host can compare
        // them: received count at byte 4, checksum from the header at 8, checksum of the stored
        // bytes at 12, announced body length at 16.
        std::vector<uint8_t> r(p::kCheckRecordSize, 0);
        r[0] = p::kCheckRecordSize;
        r[1] = header_ ? 1 : 0;
        Put32(&r[4], static_cast<uint32_t>(bytes_received_));
        // Without a header the first value is all ones, while the second is 0 right after a reset,
        // so an update that has not begun does not look like a match.
        uint32_t first = header_ ? header_->body_crc : kNoCheckValue;
        uint32_t second = body_crc_;
        // Configured values replace both checksums in this reply only; whether the image is
        // complete is still judged on the real ones.
        if (config_.check_values) std::tie(first, second) = *config_.check_values;
        Put32(&r[8], first);
        Put32(&r[12], second);
        Put32(&r[16], header_ ? header_->body_length : 0);
        return {Reply(r, data, length), false};
      }
      return {};
    }
    case p::kQueryBoardRevision:
      if (index != 0) return {};
      return {Reply(Value32Reply(config_.BoardRevisionValue()), data, length), false};
    case p::kQueryTransferMode:
      if (index != p::kTransferModeIndex) return {};
      return {Reply(Value32Reply(config_.transfer_mode_value), data, length), false};
    default:
      return {};
  }
}

FirmwareModel::Answer FirmwareModel::UpdateIn(uint16_t value, uint16_t index, uint8_t* data,
                                              uint32_t length) {
  const bool in_loader = config_.program_state == ProgramState::kLoader;
  if (value == p::kUpdateStatusValue && index == 0) {
    return {Reply({StatusLocked(), 0, 0, 0}, data, length), false};
  }
  if (value != p::kUpdateSwapValue) return {};
  switch (index) {
    case p::kSwapIndexInit:
      // Because of this refusal swap_open_ is never set in the loader, and other code can treat an
      // open swap as proof that the application is running.
      if (in_loader) return {};  // the loader writes the image in place; it has no swap
      // Clears leftovers of an earlier attempt, including a committed image. From here until a
      // successful finish, a restart boots what runs now.
      ResetUpdate();
      swap_open_ = true;
      return {Reply({1, 0, 0}, data, length), false};
    case p::kSwapIndexFinish: {
      if (!swap_open_) return {};
      // Finishing closes the swap whether or not the image is good. After a failure the host must
      // begin again with kSwapIndexInit, since another finish or header is refused.
      swap_open_ = false;
      if (ImageCompleteLocked()) {
        // Version and date are copied out of the header because BootInstalled() needs them later;
        // a complete image implies that header_ is set.
        image_committed_ = true;
        committed_version_ = header_->version;
        committed_date_ = header_->date;
      }
      // The first byte tells the host the outcome: 1 when the image was complete and its checksum
      // matched, 0 when not. The transfer itself succeeds in both cases.
      return {Reply({static_cast<uint8_t>(image_committed_ ? 1 : 0), 0, 0}, data, length), false};
    }
    case p::kSwapIndexStart:
      // What to boot is settled now, not when the device returns. The `true` in the answer makes
      // Control() report the restart once the lock is released.
      RequestRestart(BootInstalled());
      return {Reply({1, 0, 0}, data, length), true};
    default:
      return {};
  }
}

FirmwareModel::Answer FirmwareModel::VendorOut(const platform::UsbSetupPacket& setup,
                                               const uint8_t* data, uint32_t length) {
  const int ok = static_cast<int>(length);
  const bool in_loader = config_.program_state == ProgramState::kLoader;
  switch (setup.Request) {
    case p::kStop:
      if (setup.Index != 0) return {};
      // A stop is only remembered for state(); it does not end the IN stream.
      if (setup.Value != p::kStopAll && setup.Value != p::kStopStreamA &&
          setup.Value != p::kStopStreamB && setup.Value != p::kStopCombined) {
        return {};
      }
      last_stop_ = setup.Value;
      return {ok, false};
    case p::kPrepare:
      if (setup.Value != p::kPrepareValue) return {};
      // Recorded for state(); opening a swap does not depend on it. Index 1 of this request adds
      // to the same counter as the session close below.
      if (setup.Index == 0) prepared_ = true;
      else if (setup.Index == 1) ++closing_requests_;
      else return {};
      return {ok, false};
    case p::kSession:
      if (setup.Value == p::kSessionCloseValue && setup.Index == p::kSessionCloseIndex) {
        ++closing_requests_;
        return {ok, false};
      }
      if (setup.Value == p::kSessionOpenValue && setup.Index == p::kSessionOpenIndex) {
        ++open_requests_;
        return {ok, false};
      }
      return {};
    case p::kUpdate:
      if (setup.Value != p::kUpdateSwapValue || setup.Index != p::kSwapIndexHeader) return {};
      // The application takes a header only into an open swap; the loader
      // takes one at any time. Both need the whole 64-byte header.
      if ((!in_loader && !swap_open_) || length < kvr7image::kHeaderSize || data == nullptr) {
        return {};
      }
      TakeHeader(data, length);
      return {ok, false};
    case p::kControl:
      if (setup.Value == p::kControlTimer) {
        timer_armed_ = true;
        // Index 500 gives 5000 ms. The largest index, 65535, gives 655350 ms, well within 32 bits.
        timer_ms_ = static_cast<uint32_t>(setup.Index) * kTimerUnitMs;
        return {ok, false};
      }
      if (setup.Value == p::kControlRestart && setup.Index == p::kRestartIntoLoader) {
        // Entering the loader changes the program state alone: version and date stay those of the
        // running firmware, and the last field says that no new image is installed.
        RequestRestart({ProgramState::kLoader, config_.firmware, config_.date, false});
        return {ok, true};
      }
      if (setup.Value == p::kControlRestart && setup.Index == p::kRestartIntoFirmware) {
        RequestRestart(BootInstalled());
        return {ok, true};
      }
      return {};
    default:
      return {};
  }
}

// ------------------------------------------------------------ image data --

void FirmwareModel::ResetUpdate() {
  // Forgets one update attempt as a whole. The count, the running checksum and the header must be
  // cleared together, as ImageCompleteLocked() compares them. swap_open_ is left to the callers.
  header_.reset();
  header_seen_ = false;
  bytes_received_ = 0;
  bytes_taken_this_update_ = 0;
  body_crc_ = 0;
  image_committed_ = false;
}

void FirmwareModel::TakeHeader(const uint8_t* data, uint32_t length) {
  // Bytes after the 64-byte header (the swap procedure sends one) are not
  // part of it; the body arrives on the bulk pipe.
  const bool swap = swap_open_;
  // Each header starts the count afresh, so body bytes sent before it do not count and a second
  // header calls for the whole body again.
  ResetUpdate();
  swap_open_ = swap;
  header_seen_ = true;
  // The result can be empty when the header does not parse. The request still succeeds and
  // header_seen_ is set, but nothing can be committed; in the loader the body bytes are then
  // dropped as well.
  header_ = ParseImageHeader(data, length);
}

bool FirmwareModel::ImageCompleteLocked() const {
  // Length and checksum must both match. Callers hold mutex_ and, when this is true, may use
  // header_ without testing it.
  return header_ && bytes_received_ >= header_->body_length && body_crc_ == header_->body_crc;
}

uint8_t FirmwareModel::StatusLocked() const {
  // The two programs differ here: the application accepts data from the opening of the swap, the
  // loader only from a valid header on.
  const bool accepting = swap_open_ || (config_.program_state == ProgramState::kLoader && header_);
  if (!accepting) {
    // A loader that finished taking an image keeps reporting it.
    if (header_ && bytes_received_ >= header_->body_length) return p::kStatusFinished;
    // Reached when no update has begun, and also after a swap was closed before the whole body had
    // arrived.
    return p::kStatusIdle;
  }
  if (!header_) return bytes_received_ == 0 ? p::kStatusReady : p::kStatusBusy;
  // Goes by the count alone, not the checksum. With a 1000-byte body the status is ready at 0
  // bytes, busy at 400 and finished at 1000, even if the bytes are wrong.
  if (bytes_received_ >= header_->body_length) return p::kStatusFinished;
  return bytes_received_ == 0 ? p::kStatusReady : p::kStatusBusy;
}

int FirmwareModel::BulkOut(uint8_t endpoint, const uint8_t* data, uint32_t length) {
  int taken = -1;
  {
    std::lock_guard lock(mutex_);
    ++transfer_ms_;
    // A null buffer is accepted only with a length of zero; any other call with null fails like
    // one to a wrong endpoint.
    if (endpoint == p::kBulkOutEndpoint && (data != nullptr || length == 0)) {
      uint32_t n = length;
      // Limits each transfer separately, while bulk_stall_after below limits the sum since the
      // last reset.
      if (config_.bulk_accept) n = std::min(n, *config_.bulk_accept);
      if (config_.bulk_stall_after) {
        // With a limit of 100 and transfers of 64 bytes, the first takes 64, the second 36 and
        // later ones 0. The result is then 0, not -1. The comparison comes first because the
        // unsigned difference would wrap once the limit is passed.
        const uint64_t left = bytes_taken_this_update_ >= *config_.bulk_stall_after
                                  ? 0
                                  : *config_.bulk_stall_after - bytes_taken_this_update_;
        n = static_cast<uint32_t>(std::min<uint64_t>(n, left));
      }
      // Counts accepted bytes even when they are dropped below, unlike bytes_received_, which
      // counts stored ones.
      bytes_taken_this_update_ += n;
      // Bytes are stored only while an update takes data (a swap is open or,
      // in the loader, a header has arrived), up to the body length the
      // header announced; anything else is taken and dropped.
      const bool taking =
          swap_open_ || (config_.program_state == ProgramState::kLoader && header_);
      if (taking) {
        uint64_t keep = n;
        // With a body of 100 bytes and 90 already stored, a transfer of 64 stores 10 but still
        // reports 64 as taken. Before a header arrives in an open swap there is no limit.
        if (header_) keep = std::min<uint64_t>(n, header_->body_length - std::min<uint64_t>(
                                                      bytes_received_, header_->body_length));
        // The checksum continues from its previous value, so the result does not depend on how the
        // body is split into transfers. Only the kept bytes may enter it, or padding after the
        // body would spoil the match.
        body_crc_ = kvr7image::Crc32(data, static_cast<std::size_t>(keep), body_crc_);
        bytes_received_ += keep;
        // The loader has no finish request, so the image is committed with the transfer that
        // completes it, and the next restart into the firmware boots it.
        if (config_.program_state == ProgramState::kLoader && ImageCompleteLocked()) {
          image_committed_ = true;  // the loader writes in place
          committed_version_ = header_->version;
          committed_date_ = header_->date;
        }
      }
      taken = static_cast<int>(n);
    }
    Trace("@ " + name() + " bulk " + Hex(endpoint, 2) + " " + std::to_string(length) +
          " -> " + (taken < 0 ? std::string("fail") : std::to_string(taken)));
  }
  // The cost follows the length offered, not the bytes taken, and is charged for failed transfers
  // too: 20000 bytes cost 3 ms even if only 100 were accepted.
  Charge(BulkCostMs(length));
  return taken;
}

// ------------------------------------------------------------ bulk IN -----

int FirmwareModel::BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length, bool charge) {
  uint32_t n = 0;
  {
    std::lock_guard lock(mutex_);
    if (endpoint != p::kBulkInEndpoint || (data == nullptr && length > 0)) return -1;
    // In continuous mode the request is always filled and in_available_ is left alone, so bytes
    // produced earlier are still there when the mode is switched off.
    n = in_continuous_ ? length : static_cast<uint32_t>(std::min<uint64_t>(length, in_available_));
    for (uint32_t i = 0; i < n; ++i) {
      // The pattern follows the stream position, not the start of the read: after 300 bytes the
      // next read begins with 300 % 251 = 49.
      data[i] = static_cast<uint8_t>((in_position_ + i) % kStreamModulus);
    }
    in_position_ += n;
    if (!in_continuous_) in_available_ -= n;
  }
  // An empty poll costs nothing. The charge comes after the lock is released, because the clock
  // may call back into the model.
  if (n > 0 && charge) Charge(BulkCostMs(n));
  return static_cast<int>(n);
}

void FirmwareModel::ProduceIn(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_available_ += bytes;
  }
  // Listeners run after the unlock, since a listener may well call BulkIn(), which takes mutex_.
  NotifyInData();
}

void FirmwareModel::SetInContinuous(bool continuous) {
  {
    std::lock_guard lock(mutex_);
    in_continuous_ = continuous;
  }
  // Switching the mode off makes no new bytes available, so only switching it on wakes the
  // listeners.
  if (continuous) NotifyInData();
}

// ------------------------------------------------------------ descriptors --

std::vector<uint8_t> FirmwareModel::DeviceDescriptor() const {
  // Built from the current configuration on each call, so the result follows a change made by
  // Reenumerate(); callers should not keep it across a return.
  std::lock_guard lock(mutex_);
  return BuildDeviceDescriptor(config_);
}

std::vector<uint8_t> FirmwareModel::ConfigurationDescriptor() const {
  std::lock_guard lock(mutex_);
  return BuildConfigurationDescriptor(config_);
}

std::vector<EndpointInfo> FirmwareModel::Endpoints(uint8_t setting) const {
  std::lock_guard lock(mutex_);
  return EndpointsOf(config_, setting);
}

uint8_t FirmwareModel::AlternateSettingCount() const {
  std::lock_guard lock(mutex_);
  // Qualified to reach the free function; the plain name would find this member, which takes no
  // argument.
  return sim::AlternateSettingCount(config_);
}

// ---------------------------------------------------------- restart/bus ---

FirmwareModel::Boot FirmwareModel::BootInstalled() const {
  if (image_committed_) {
    // A committed image always boots as the application, also when the loader received it.
    return {ProgramState::kApplication, committed_version_, committed_date_, true};
  }
  // Nothing new installed: the device boots what it runs now.
  return {config_.program_state, config_.firmware, config_.date, false};
}

// A later request before the device returns replaces the earlier one. The Boot holds its own
// version and date, so a reset of the update state does not alter it.
void FirmwareModel::RequestRestart(Boot boot) { pending_boot_ = std::move(boot); }

void FirmwareModel::ApplyBoot() {
  // Without a pending request the device restarts into the program it was already running.
  if (pending_boot_) {
    const Boot& boot = *pending_boot_;
    if (boot.new_image) {
      config_.firmware = boot.version;
      config_.date = boot.date;
      // A text set for the replaced firmware must not outlive it.
      config_.text.reset();
    }
    config_.program_state = boot.state;
    pending_boot_.reset();
  }
  // Comes last and runs for every boot. It also clears the committed flag, so an image that was
  // not started by this boot is forgotten.
  ResetVolatileState();
}

void FirmwareModel::ResetVolatileState() {
  // Covers what a restart loses. The request counters and the position and amount of IN data are
  // kept, so they add up over the model's lifetime.
  alt_setting_ = 0;
  prepared_ = false;
  swap_open_ = false;
  ResetUpdate();
  timer_armed_ = false;
  timer_ms_ = 0;
  last_stop_.reset();
}

void FirmwareModel::Leave() {
  // Nothing but the trace line happens here: the pending boot is applied on return, so state()
  // shows the old firmware while the device is away.
  std::lock_guard lock(mutex_);
  Trace("@ " + name() + " leave");
}

void FirmwareModel::Reenumerate() {
  std::lock_guard lock(mutex_);
  // Must precede the patch, so that the patch sees the booted firmware and has the last word on
  // the configuration.
  ApplyBoot();
  if (config_.returns_as) {
    // The patch is moved out and the field cleared before it runs. It therefore applies to one
    // return only, can overwrite the whole configuration without destroying itself, and can set a
    // new returns_as for the next return.
    ConfigPatch patch = std::move(config_.returns_as);
    config_.returns_as = nullptr;
    // Copied before the patch for the comparison below. If the list differs at all, every counter
    // restarts at zero, which also keeps fault_calls_ as long as the list that ApplicableFault()
    // indexes.
    const std::vector<RequestFault> faults = config_.faults;
    patch(config_);
    config_.name = name();  // the trace keeps naming the same device
    // Faults the patch brings count their calls from the return on; the
    // faults the device kept go on counting.
    if (config_.faults != faults) fault_calls_.assign(config_.faults.size(), 0);
  }
  Trace("@ " + name() + " return");
}

void FirmwareModel::PowerOn() {
  std::lock_guard lock(mutex_);
  // A restart that was requested but not yet applied takes effect here too. Unlike Reenumerate(),
  // this neither runs the returns_as patch nor writes a trace line.
  ApplyBoot();
}

uint16_t FirmwareModel::FrameNumberLocked() const {
  // Without a time source the transfer count stands in, so the number still moves on from one
  // query to the next.
  const uint64_t ms = NowMs(transfer_ms_);
  // Wraps every 2048 ms: at 2050 ms the frame number is 2.
  return static_cast<uint16_t>(ms & kFrameMask);
}

// ---------------------------------------------------------------- queries --

DeviceConfig FirmwareModel::config() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it without the lock, but it does not follow later
  // changes.
  return config_;
}

DeviceModel::Profile FirmwareModel::profile() const {
  std::lock_guard lock(mutex_);
  Profile profile;
  profile.interface_class = config_.interface_class;
  profile.port = config_.port;
  profile.serial = config_.serial;
  profile.id_vendor = config_.id_vendor;
  profile.id_product = config_.id_product;
  profile.bcd_device = config_.bcd_device;
  profile.bound = config_.bound;
  profile.foreign_driver = config_.foreign_driver;
  profile.driver_version = config_.driver_version;
  profile.leave_ms = config_.leave_ms;
  profile.return_ms = config_.return_ms;
  profile.never_leaves = config_.never_leaves;
  profile.never_returns = config_.never_returns;
  return profile;
}

FirmwareModel::State FirmwareModel::state() const {
  // All fields are read under one lock, so they describe the same moment; separate getters could
  // mix the state before and after a transfer. Status and completeness are computed here by the
  // same functions that serve the host.
  std::lock_guard lock(mutex_);
  State state;
  state.program_state = config_.program_state;
  state.running_version = config_.firmware;
  state.running_date = config_.date;
  state.alternate_setting = alt_setting_;
  state.prepared = prepared_;
  state.swap_open = swap_open_;
  // True as soon as a header was accepted, while received_header stays empty if it could not be
  // parsed.
  state.header_received = header_seen_;
  state.received_header = header_;
  state.bytes_received = bytes_received_;
  state.received_body_crc = body_crc_;
  state.status = StatusLocked();
  state.image_complete = ImageCompleteLocked();
  state.image_committed = image_committed_;
  state.timer_armed = timer_armed_;
  state.timer_ms = timer_ms_;
  state.last_stop_value = last_stop_;
  state.open_requests = open_requests_;
  state.closing_requests = closing_requests_;
  state.restart_pending = pending_boot_.has_value();
  state.in_stream_position = in_position_;
  state.in_available = in_available_;
  state.request_counts = request_counts_;
  return state;
}

}  // namespace sim
