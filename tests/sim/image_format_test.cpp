// The image format's CRC-32: the table-driven form gives zlib's values and
// the same values as shifting each bit through the register.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware/kvr7_image_format.h"

namespace {

// Compares the image format's CRC-32 with fixed values, with two entries of its table, and with a
// slow bit-by-bit version written here. The `crc` argument carries the result of an earlier piece,
// and 0 starts a new sum, so data can be summed whole or in blocks with the same outcome.
uint32_t Crc(const std::string& text, uint32_t crc = 0) {
  return kvr7image::Crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size(), crc);
}

// The register shifted one bit at a time: the definition the table stands for.
uint32_t BitSerialCrc32(const uint8_t* data, std::size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // 0xEDB88320 is the CRC-32 polynomial in reflected form, which is why the register shifts
    // right and tests its lowest bit.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  return ~crc;
}

TEST(ImageCrc32, KnownValues) {
  struct Case {
    std::string text;
    uint32_t crc;
  };
  const std::vector<Case> cases{
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc(c.text), c.crc) << c.text;
  EXPECT_EQ(kvr7image::detail::kCrc32Table[1], 0x77073096u);
  EXPECT_EQ(kvr7image::detail::kCrc32Table[255], 0x2D02EF8Du);
}

TEST(ImageCrc32, MatchesTheBitSerialFormAndRunsOnAcrossPieces) {
  std::vector<uint8_t> data(70000);
  // A fixed nonzero seed gives the same bytes on each run; from zero, the shifts and XORs would
  // yield only zeros.
  uint32_t state = 0x3752564Bu;
  for (uint8_t& byte : data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state >> 24);
  }
  for (std::size_t length : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, data.size()}) {
    EXPECT_EQ(kvr7image::Crc32(data.data(), length), BitSerialCrc32(data.data(), length)) << length;
  }
  uint32_t running = 0;
  // Eight full blocks and a last one of 4464 bytes.
  for (std::size_t at = 0; at < data.size(); at += 8192) {
    running = kvr7image::Crc32(data.data() + at, std::min<std::size_t>(8192, data.size() - at),
                               running);
  }
  EXPECT_EQ(running, BitSerialCrc32(data.data(), data.size()));
}

}  // namespace
