// Layout of the 64-byte header of the placeholder firmware image. The
// placeholder stands in for the vendor's image (which is enciphered and not
// in this repository); its header lets the simulated device know which
// version the image carries and check the body it received. The system
// itself never reads the image: it sends it unchanged.
//
//   offset size  field
//        0    8  magic "KVR7IMG" followed by a zero byte
//        8    4  firmware build number, little-endian (512)
//       12    1  firmware major number (2)
//       13    1  firmware minor number (2)
//       14    2  reserved, 0
//       16   32  firmware date text, zero-padded ("05.09.2024")
//       48    4  body length in bytes, little-endian (image size - 64)
//       52    4  CRC-32 (IEEE 802.3, reflected, as zlib's crc32) of the body
//       56    8  reserved, 0
//
// The body (everything from byte 64 on) is deterministic pseudo-random data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvr7image {

constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kImageSize = 64976;
constexpr char kMagic[8] = {'K', 'V', 'R', '7', 'I', 'M', 'G', '\0'};
constexpr std::size_t kOffsetBuild = 8;
constexpr std::size_t kOffsetMajor = 12;
constexpr std::size_t kOffsetMinor = 13;
constexpr std::size_t kOffsetDate = 16;
constexpr std::size_t kDateSize = 32;
constexpr std::size_t kOffsetBodyLength = 48;
constexpr std::size_t kOffsetBodyCrc = 52;

namespace detail {

// The reflected IEEE 802.3 polynomial.
constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;

// Byte-wise table of the CRC: entry i is the CRC register after shifting
// byte i through it bit by bit. Built by the compiler, 1 KiB.
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kCrc32Polynomial & (0u - (crc & 1u)));
    table[i] = crc;
  }
  return table;
}

inline constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

}  // namespace detail

// CRC-32 as zlib computes it; `crc` is the running value (0 to start), so a
// body may be fed in pieces.
inline uint32_t Crc32(const uint8_t* data, std::size_t length, uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < length; ++i) {
    crc = detail::kCrc32Table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  }
  return ~crc;
}

}  // namespace kvr7image
