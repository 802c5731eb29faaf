// The 21 I/O control codes of the driver command set, for harnesses that
// send a code chosen by the input: an index below kDriverCodeCount picks one
// of these, any other index takes a raw 32-bit code from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/tape.h"
#include "usb/kv_driver_interface.h"

namespace kvfuzz {

inline constexpr uint32_t kDriverCodes[] = {
    IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR,  IOCTL_KVUSB_GET_CONFIGURATION_DESCRIPTOR,
    IOCTL_KVUSB_POWER_CYCLE,            IOCTL_KVUSB_RESET,
    IOCTL_KVUSB_RESET_PIPE,             IOCTL_KVUSB_ABORT_PIPE,
    IOCTL_KVUSB_SET_INTERFACE,          IOCTL_KVUSB_BULK_READ,
    IOCTL_KVUSB_BULK_WRITE,             IOCTL_KVUSB_GET_CURRENT_FRAME_NUMBER,
    IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST, IOCTL_KVUSB_GET_DRIVER_VERSION,
    IOCTL_KVUSB_START_STREAMING,        IOCTL_KVUSB_STOP_STREAMING,
    IOCTL_KVUSB_STREAM_READ,            IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW,
    IOCTL_KVUSB_STREAM_CURRENT_DATA_COUNT, IOCTL_KVUSB_STREAM_STOP_PENDING,
    IOCTL_KVUSB_SET_TIMEOUT,            IOCTL_KVUSB_SUSPEND,
    IOCTL_KVUSB_RESUME,
};
inline constexpr std::size_t kDriverCodeCount = sizeof(kDriverCodes) / sizeof(kDriverCodes[0]);
static_assert(kDriverCodeCount == 21);

// Index of a code in kDriverCodes (for recording); kDriverCodeCount if none.
inline uint8_t DriverCodeIndex(uint32_t code) {
  for (std::size_t i = 0; i < kDriverCodeCount; ++i) {
    if (kDriverCodes[i] == code) return static_cast<uint8_t>(i);
  }
  return static_cast<uint8_t>(kDriverCodeCount);
}

// Reads a code: [index u8], and a raw [code u32] after an index past the table.
inline uint32_t DriverCode(Tape& tape, uint32_t recorded = 0) {
  const uint8_t index = tape.U8(DriverCodeIndex(recorded));
  if (index < kDriverCodeCount) return kDriverCodes[index];
  return tape.U32(recorded);
}

// One command's buffers as the input describes them:
//   [flags u8: bit 0 no input buffer, bit 1 no output buffer, bit 2 no
//    returned-count pointer][run: input bytes][out length u32]
// The input buffer holds exactly the run's bytes and the output buffer
// exactly `out length` bytes (modulo `max_out` + 1), each in an allocation of
// exactly that size (also 0), so any access past either is caught. A missing
// buffer has length 0. The output starts filled with kCanary.
class CommandBuffers {
 public:
  static constexpr uint8_t kNoIn = 1, kNoOut = 2, kNoReturned = 4;
  static constexpr uint8_t kCanary = 0xA5;

  void Read(Tape& tape, uint32_t max_out, uint8_t flags = 0,
            const std::vector<uint8_t>& in_bytes = {}, uint32_t out_length = 0) {
    flags = tape.U8(flags);
    const std::vector<uint8_t> in = tape.Run(256, in_bytes);
    const uint32_t length = tape.U32(out_length) % (max_out + 1);
    in_length_ = (flags & kNoIn) != 0 ? 0 : static_cast<uint32_t>(in.size());
    in_.reset((flags & kNoIn) != 0 ? nullptr : new uint8_t[in_length_]);
    if (in_length_ > 0) std::memcpy(in_.get(), in.data(), in_length_);
    out_length_ = (flags & kNoOut) != 0 ? 0 : length;
    out_.reset((flags & kNoOut) != 0 ? nullptr : new uint8_t[out_length_]);
    if (out_length_ > 0) std::memset(out_.get(), kCanary, out_length_);
    returned_null_ = (flags & kNoReturned) != 0;
  }

  uint8_t* in() { return in_.get(); }
  uint32_t in_length() const { return in_length_; }
  uint8_t* out() { return out_.get(); }
  uint32_t out_length() const { return out_length_; }
  bool returned_null() const { return returned_null_; }
  // True when the output bytes from `from` on still hold the canary.
  bool OutUntouchedFrom(uint32_t from) const {
    for (uint32_t i = from; i < out_length_; ++i) {
      if (out_[i] != kCanary) return false;
    }
    return true;
  }

 private:
  std::unique_ptr<uint8_t[]> in_;
  uint32_t in_length_ = 0;
  std::unique_ptr<uint8_t[]> out_;
  uint32_t out_length_ = 0;
  bool returned_null_ = false;
};

}  // namespace kvfuzz
