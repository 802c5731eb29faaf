// The placeholder image the build embeds, as the simulated device receives
// it: its header names the release, and a lost or altered body byte makes
// the device's two check values disagree.
#include <gtest/gtest.h>

#include <vector>

#include "device_test_util.h"
#include "sim/device_protocol.h"
#include "sim/firmware_model.h"
#include "sim/image_info.h"
#include "update/firmware_image.h"

namespace sim {
namespace {

namespace p = protocol;
using testing::Le32;
using testing::SendBody;
using testing::VendorIn;
using testing::VendorOut;

// Passes the embedded image through a simulated update and compares the two check values the
// device then reports. Placeholder() makes a copy that a test may alter, and SwapAndCheck() opens
// the swap, sends header and body in that order, and queries the result. The device is passed by
// reference so that the caller can go on to finish the update and inspect its state.
std::vector<uint8_t> Placeholder() {
  return {kvr7_firmware_image, kvr7_firmware_image + kvr7_firmware_image_size};
}

std::pair<uint32_t, uint32_t> SwapAndCheck(FirmwareModel& device, const std::vector<uint8_t>& image) {
  VendorIn(device, p::kUpdate, 16, 1, 64);
  // Needs an image of at least 65 bytes. Byte 64, the first of the body, goes out here and again
  // at the start of SendBody().
  VendorOut(device, p::kUpdate, 16, 0, std::vector<uint8_t>(image.begin(), image.begin() + 65));
  SendBody(device, image.data() + 64, image.size() - 64);
  const auto r = VendorIn(device, p::kQuery, 16, 4, 64);
  return {Le32(r.bytes, 8), Le32(r.bytes, 12)};
}

TEST(PlaceholderImage, HeaderNamesTheRelease) {
  ASSERT_EQ(kvr7_firmware_image_size, 64976);
  const auto info = ParseImageHeader(kvr7_firmware_image, 64);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, (Version{2, 2, 512}));
  EXPECT_EQ(info->date, "05.09.2024");
  EXPECT_EQ(info->body_length, 64976u - 64);
}

TEST(PlaceholderImage, DeviceChecksTheBodyItReceived) {
  FirmwareModel good{DeviceConfig{}};
  const auto [first, second] = SwapAndCheck(good, Placeholder());
  EXPECT_EQ(first, second);
  EXPECT_EQ(good.state().status, p::kStatusFinished);
  VendorIn(good, p::kUpdate, 16, 2, 64);
  VendorIn(good, p::kUpdate, 16, 3, 64);
  good.Reenumerate();
  EXPECT_EQ(good.state().running_version, (Version{2, 2, 512}));

  for (std::size_t at : {std::size_t{64}, std::size_t{30000}, std::size_t{64975}}) {
    auto image = Placeholder();
    // Flipping one bit changes the byte whatever it held. The offsets are the first, an inner and
    // the last body byte.
    image[at] ^= 0x04;
    FirmwareModel device{DeviceConfig{}};
    const auto [f, s] = SwapAndCheck(device, image);
    EXPECT_NE(f, s) << "flipped byte " << at;
  }
}

}  // namespace
}  // namespace sim
