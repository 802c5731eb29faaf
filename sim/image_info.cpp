/*
 * Reads the header of a firmware image into an ImageInfo and, in the other direction, builds whole
 * images with a matching header. Both directions use the same kvr7image offsets and little-endian
 * words, so a layout change must reach both. Parsing looks at the header alone: the body length
 * and CRC it returns are the image's own claims, not yet compared with a body.
 */
#include "sim/image_info.h"

#include <algorithm>
#include <cstring>

#include "firmware/kvr7_image_format.h"
#include "sim/device_protocol.h"

namespace sim {
namespace {

uint32_t Get32(const uint8_t* p) {
  // The top byte is widened first, because shifting it as an int could reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<ImageInfo> ParseImageHeader(const uint8_t* data, std::size_t length) {
  if (data == nullptr || length < kvr7image::kHeaderSize) return std::nullopt;
  if (std::memcmp(data, kvr7image::kMagic, sizeof(kvr7image::kMagic)) != 0) return std::nullopt;
  ImageInfo info;
  info.version.build = Get32(data + kvr7image::kOffsetBuild);
  info.version.major = data[kvr7image::kOffsetMajor];
  info.version.minor = data[kvr7image::kOffsetMinor];
  const char* date = reinterpret_cast<const char*>(data + kvr7image::kOffsetDate);
  // A date that fills its whole field has no terminator, so the search for one stops at the
  // field's end.
  info.date.assign(date, strnlen(date, kvr7image::kDateSize));
  info.body_length = Get32(data + kvr7image::kOffsetBodyLength);
  info.body_crc = Get32(data + kvr7image::kOffsetBodyCrc);
  if (info.body_length > protocol::kMaxImageSize - kvr7image::kHeaderSize) return std::nullopt;
  return info;
}

std::vector<uint8_t> MakeImage(const Version& version, const std::string& date,
                               uint32_t body_length, uint32_t seed) {
  std::vector<uint8_t> image(kvr7image::kHeaderSize + body_length, 0);
  std::memcpy(image.data(), kvr7image::kMagic, sizeof(kvr7image::kMagic));
  Put32(&image[kvr7image::kOffsetBuild], version.build);
  image[kvr7image::kOffsetMajor] = version.major;
  image[kvr7image::kOffsetMinor] = version.minor;
  std::memcpy(&image[kvr7image::kOffsetDate], date.data(),
              std::min(date.size(), kvr7image::kDateSize - 1));
  // Xorshift maps zero to zero, so seed 0 is replaced by 1 and yields the same body as seed 1.
  uint32_t state = seed ? seed : 1;
  for (std::size_t i = kvr7image::kHeaderSize; i < image.size(); ++i) {
    state ^= state << 13;  // xorshift32: deterministic filler
    state ^= state >> 17;
    state ^= state << 5;
    image[i] = static_cast<uint8_t>(state);
  }
  Put32(&image[kvr7image::kOffsetBodyLength], body_length);
  Put32(&image[kvr7image::kOffsetBodyCrc],
        kvr7image::Crc32(image.data() + kvr7image::kHeaderSize, body_length));
  return image;
}

}  // namespace sim
