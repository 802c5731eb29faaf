// The input of a fuzz target, read front to back: little-endian integers and
// runs of bytes with a 16-bit length in front. Past the end every read
// yields zeros, so a harness never checks lengths, and every choice a harness
// makes from a zero means "stop" or "fail": an exhausted input always ends
// the run quickly.
//
// The same tape records: the seed generator (fuzz/seeds/) runs a harness, or
// writes a script, against a recording tape, and the bytes it wrote are a
// seed in exactly the format the harness reads. Every read takes the value to
// record as its argument; a reading tape ignores it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvfuzz {

class Tape {
 public:
  // Reading `size` bytes at `data` (not copied; must outlive the tape).
  Tape(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Recording.
  Tape() : recording_(true) {}

  bool recording() const { return recording_; }
  bool exhausted() const { return !recording_ && pos_ >= size_; }

  uint8_t U8(uint8_t recorded = 0) {
    if (recording_) {
      out_.push_back(recorded);
      return recorded;
    }
    return pos_ < size_ ? data_[pos_++] : 0;
  }
  uint16_t U16(uint16_t recorded = 0) {
    const uint16_t low = U8(static_cast<uint8_t>(recorded));
    return static_cast<uint16_t>(low | (U8(static_cast<uint8_t>(recorded >> 8)) << 8));
  }
  uint32_t U32(uint32_t recorded = 0) {
    const uint32_t low = U16(static_cast<uint16_t>(recorded));
    return low | (static_cast<uint32_t>(U16(static_cast<uint16_t>(recorded >> 16))) << 16);
  }
  bool Flag(bool recorded = false) { return (U8(recorded ? 1 : 0) & 1) != 0; }
  // A value below `bound` (> 0).
  uint32_t Below(uint32_t bound, uint32_t recorded = 0) { return U8(static_cast<uint8_t>(recorded)) % bound; }

  // A run: 16-bit length, then that many bytes (fewer at the end of the
  // input); at most `max` bytes are kept, the rest of the run is skipped.
  std::vector<uint8_t> Run(std::size_t max, const std::vector<uint8_t>& recorded = {}) {
    if (recording_) {
      const std::size_t n = std::min<std::size_t>(recorded.size(), 0xFFFF);
      U16(static_cast<uint16_t>(n));
      out_.insert(out_.end(), recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(n));
      return std::vector<uint8_t>(recorded.begin(),
                                  recorded.begin() + static_cast<std::ptrdiff_t>(std::min(n, max)));
    }
    const std::size_t n = std::min<std::size_t>(U16(), size_ - std::min(pos_, size_));
    std::vector<uint8_t> bytes(data_ + pos_, data_ + pos_ + std::min(n, max));
    pos_ += n;
    return bytes;
  }
  std::string Text(std::size_t max, const std::string& recorded = {}) {
    const std::vector<uint8_t> bytes = Run(max, std::vector<uint8_t>(recorded.begin(), recorded.end()));
    return std::string(bytes.begin(), bytes.end());
  }

  // What a recording tape holds.
  const std::vector<uint8_t>& recorded() const { return out_; }

 private:
  bool recording_ = false;
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::vector<uint8_t> out_;
};

}  // namespace kvfuzz
