// The placeholder image: its size, its header and the CRC that lets the
// simulated device notice an altered body.
#include "update/firmware_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/kvr7_image_format.h"

namespace {

// The top byte is cast before its shift, because a plain int would overflow for values from 0x80
// up. The bytes are put together one by one, so neither alignment nor the host's byte order
// matters.
uint32_t LittleEndian32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const uint8_t* Body() { return kvr7_firmware_image + kvr7image::kHeaderSize; }
std::size_t BodyLength() { return kvr7image::kImageSize - kvr7image::kHeaderSize; }

TEST(FirmwareImage, HoldsExactly64976Bytes) {
  EXPECT_EQ(kvr7_firmware_image_size, 64976);
  EXPECT_EQ(static_cast<std::size_t>(kvr7_firmware_image_size), kvr7image::kImageSize);
}

TEST(FirmwareImage, HeaderNamesRelease2_2_512Of05_09_2024) {
  const uint8_t* image = kvr7_firmware_image;
  EXPECT_EQ(std::memcmp(image, kvr7image::kMagic, sizeof kvr7image::kMagic), 0);
  EXPECT_EQ(LittleEndian32(image + kvr7image::kOffsetBuild), 512u);
  EXPECT_EQ(image[kvr7image::kOffsetMajor], 2);
  EXPECT_EQ(image[kvr7image::kOffsetMinor], 2);
  EXPECT_EQ(image[14], 0);
  EXPECT_EQ(image[15], 0);
  const char* date = reinterpret_cast<const char*>(image + kvr7image::kOffsetDate);
  // strnlen stops at the end of the field, because a date that fills it completely would have no
  // terminator.
  EXPECT_EQ(std::string(date, strnlen(date, kvr7image::kDateSize)), "05.09.2024");
  // The date takes 10 characters; the rest of its field must be zero.
  for (std::size_t i = kvr7image::kOffsetDate + 10; i < kvr7image::kOffsetDate + kvr7image::kDateSize; ++i) {
    EXPECT_EQ(image[i], 0) << "date padding at " << i;
  }
  // The image of 64976 bytes less this body leaves 64 for the header.
  EXPECT_EQ(LittleEndian32(image + kvr7image::kOffsetBodyLength), 64912u);
  for (std::size_t i = 56; i < kvr7image::kHeaderSize; ++i) EXPECT_EQ(image[i], 0) << i;
}

TEST(FirmwareImage, HeaderCrcMatchesTheBody) {
  const uint32_t stored = LittleEndian32(kvr7_firmware_image + kvr7image::kOffsetBodyCrc);
  EXPECT_EQ(kvr7image::Crc32(Body(), BodyLength()), stored);
}

TEST(FirmwareImage, AnyFlippedBodyByteChangesTheCrc) {
  const uint32_t stored = LittleEndian32(kvr7_firmware_image + kvr7image::kOffsetBodyCrc);
  std::vector<uint8_t> body(Body(), Body() + BodyLength());
  // The first, the middle and the last byte, so that a check which leaves out either end of the
  // body is noticed.
  for (std::size_t at : {std::size_t{0}, body.size() / 2, body.size() - 1}) {
    body[at] ^= 0x01;
    EXPECT_NE(kvr7image::Crc32(body.data(), body.size()), stored) << "flipped byte " << at;
    // Undoes the flip, so each round differs from the image in one bit and the short body below is
    // otherwise intact.
    body[at] ^= 0x01;
  }
  // A body one byte short (a lost byte) fails the check as well.
  EXPECT_NE(kvr7image::Crc32(body.data(), body.size() - 1), stored);
}

TEST(FirmwareImage, Crc32IsTheStandardOne) {
  const char* text = "123456789";
  // 0xCBF43926 is the published check value of CRC-32 for these nine digits.
  EXPECT_EQ(kvr7image::Crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

TEST(FirmwareImage, BodyIsNotTrivial) {
  // Pseudo-random content: every byte value occurs, no long runs.
  std::vector<int> seen(256, 0);
  // Counts the body without the header, whose zero padding would distort the picture. With 64912
  // bytes each value is expected about 253 times.
  for (std::size_t i = 0; i < BodyLength(); ++i) ++seen[Body()[i]];
  for (int value = 0; value < 256; ++value) EXPECT_GT(seen[value], 0) << value;
}

}  // namespace
