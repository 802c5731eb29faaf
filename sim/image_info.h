// The header of a firmware image as the simulated device reads it, and a
// builder of well-formed images for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_config.h"

namespace sim {

struct ImageInfo {
  Version version;
  std::string date;
  uint32_t body_length = 0;
  uint32_t body_crc = 0;
};

// Parses the first 64 bytes of an image. Nothing when fewer bytes are given,
// the magic is wrong or the body length is beyond what the device stores.
std::optional<ImageInfo> ParseImageHeader(const uint8_t* data, std::size_t length);

// A complete image (64-byte header + `body_length` deterministic bytes) that
// carries `version` and `date` and the body's CRC.
std::vector<uint8_t> MakeImage(const Version& version, const std::string& date,
                               uint32_t body_length, uint32_t seed = 1);

}  // namespace sim
