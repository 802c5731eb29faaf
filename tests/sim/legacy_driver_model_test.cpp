// The legacy driver's I/O control codes on the simulated device: records,
// pipe numbering, bulk transfers and streaming.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "sim/device_protocol.h"
#include "sim/firmware_model.h"
#include "sim/legacy_driver_model.h"
#include "sim/legacy_ioctl.h"

namespace sim {
namespace {

namespace p = protocol;

// Sends control codes through a LegacyDriverModel that sits on a FirmwareModel, and checks both
// what the driver hands back and what the device saw. Call() leads to Ioctl() and leaves the byte
// count and error code in returned_ and error_ for the test to read; Pipe() adds a pipe number as
// input, and Value32() reads a counter on top of that. Tests also go straight to device_ to
// produce IN data, capture traffic or read state. Each test gets a fresh pair, so nothing carries
// over.
class LegacyDriverTest : public ::testing::Test {
 protected:
  LegacyDriverTest() : device_(Config()), driver_(device_) {}
  static DeviceConfig Config() {
    DeviceConfig config;
    config.name = "a";
    config.interface_class = InterfaceClass::kLegacy;
    config.driver_version = {2, 7, 19041};
    return config;
  }
  bool Call(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) {
    // No test expects this count, so a check on returned_ passes only if this call stored it.
    // Clearing error_ keeps a code from an earlier failure out of the result.
    returned_ = 0xDEAD;
    error_ = 0;
    return driver_.Ioctl(code, in, in_len, out, out_len, &returned_, &error_);
  }
  // The pipe number travels as a 4-byte input record, while `out` is the data buffer in both
  // directions: a bulk write takes its bytes from there too.
  bool Pipe(uint32_t code, int32_t pipe, void* out = nullptr, uint32_t out_len = 0) {
    return Call(code, &pipe, 4, out, out_len);
  }
  uint32_t Value32(uint32_t code, int32_t pipe) {
    // Not a value the tests expect, so success without a stored result still fails the comparison.
    uint32_t v = 0xFFFFFFFF;
    EXPECT_TRUE(Pipe(code, pipe, &v, 4));
    return v;
  }

  // Must stay above driver_: members are constructed in declaration order, and driver_ is built
  // from device_.
  FirmwareModel device_;
  LegacyDriverModel driver_;
  uint32_t returned_ = 0;
  uint32_t error_ = 0;
};

TEST_F(LegacyDriverTest, VersionRecord) {
  // The fill has no zero byte, so the strings read below end where the driver put a terminator.
  // Fields checked are the build at 4, name at 8, date at 264, and two 16-bit numbers, low byte
  // first, at 328 and 330, which end the 332 bytes.
  std::vector<uint8_t> r(332, 0xAA);
  ASSERT_TRUE(Call(legacy::kVersion, nullptr, 0, r.data(), 332));
  EXPECT_EQ(returned_, 332u);
  uint32_t build;
  std::memcpy(&build, &r[4], 4);
  EXPECT_EQ(build, 19041u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[8])), LegacyDriverModel::kDriverName);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[264])), LegacyDriverModel::kDriverDate);
  EXPECT_EQ(r[328] | (r[329] << 8), 2);
  EXPECT_EQ(r[330] | (r[331] << 8), 7);
  EXPECT_FALSE(Call(legacy::kVersion, nullptr, 0, r.data(), 331));
  EXPECT_EQ(error_, platform::ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(LegacyDriverTest, DescriptorsReachTheDeviceAsGetDescriptor) {
  std::vector<std::string> trace;
  device_.SetTraceSink([&](const std::string& line) { trace.push_back(line); });
  uint8_t d[18] = {};
  ASSERT_TRUE(Call(legacy::kGetDeviceDescriptor, nullptr, 0, d, 18));
  EXPECT_EQ(returned_, 18u);
  EXPECT_EQ(d[10], 3);
  uint8_t c[9] = {};
  ASSERT_TRUE(Call(legacy::kGetConfigurationDescriptor, nullptr, 0, c, 9));
  EXPECT_EQ(returned_, 9u);
  EXPECT_EQ(c[1], 2);
  // The whole trace is compared, so an extra request from the driver would fail too. The high byte
  // of 0x0100 and 0x0200 is the descriptor type, 1 for device and 2 for configuration.
  EXPECT_EQ(trace, (std::vector<std::string>{"@ a in  0x06 0x0100 0x0000 18 -> 18",
                                             "@ a in  0x06 0x0200 0x0000 9 -> 9"}));
}

TEST_F(LegacyDriverTest, VendorRequestRecordOfTenBytes) {
  // direction, type, recipient, reserved, request, filler, value, index
  const uint8_t identity[10] = {1, 2, 0, 0, 0xDF, 0, 1, 0, 0, 0};
  // The record holds no reply length; that is the size of the output buffer, here 7. Value sits at
  // offset 6 and index at 8, both low byte first, so this record asks for value 1, index 0.
  uint8_t data[7] = {};
  ASSERT_TRUE(Call(legacy::kVendorRequest, identity, 10, data, 7));
  EXPECT_EQ(returned_, 7u);
  EXPECT_EQ(data[4], 2);
  EXPECT_EQ(data[6], 6);

  const uint8_t stop[10] = {0, 2, 0, 0, 0xD1, 0, 11, 0, 0, 0};
  ASSERT_TRUE(Call(legacy::kVendorRequest, stop, 10, nullptr, 0));
  EXPECT_EQ(device_.state().last_stop_value, 11);

  const uint8_t mode[10] = {1, 2, 0, 0, 0xDF, 0, 18, 0, 7, 0};
  uint32_t value = 0;
  ASSERT_TRUE(Call(legacy::kVendorRequest, mode, 10, &value, 4));
  EXPECT_EQ(value, 1u);

  const uint8_t unknown[10] = {1, 2, 0, 0, 0x42, 0, 0, 0, 0, 0};
  // A request the device does not know comes back as a general failure, whereas a record one byte
  // short is an invalid parameter.
  EXPECT_FALSE(Call(legacy::kVendorRequest, unknown, 10, data, 4));
  EXPECT_EQ(error_, platform::ERROR_GEN_FAILURE);
  EXPECT_FALSE(Call(legacy::kVendorRequest, identity, 9, data, 7));
  EXPECT_EQ(error_, platform::ERROR_INVALID_PARAMETER);
}

TEST_F(LegacyDriverTest, PipesFollowTheSelectedSettingFromTheOpen) {
  std::vector<uint8_t> block(8192, 0x5A);
  ASSERT_TRUE(Pipe(legacy::kBulkWrite, 1, block.data(), 8192));  // setting 0, valid at once
  EXPECT_EQ(returned_, 8192u);
  EXPECT_FALSE(Pipe(legacy::kBulkWrite, 0, block.data(), 10));   // pipe 0 is bulk IN
  EXPECT_FALSE(Pipe(legacy::kBulkWrite, 2, block.data(), 10));   // no third pipe in setting 0
  EXPECT_FALSE(Pipe(legacy::kBulkWrite, -1, block.data(), 10));

  // Interface number, then alternate setting. Setting 1 has a third pipe, so pipe 2, refused
  // above, can now be reset; being isochronous, it still refuses a bulk read.
  const uint8_t setting1[2] = {0, 1};
  ASSERT_TRUE(Call(legacy::kSetInterface, setting1, 2, nullptr, 0));
  EXPECT_EQ(device_.state().alternate_setting, 1);
  EXPECT_TRUE(Pipe(legacy::kResetPipe, 2));   // the isochronous endpoint
  EXPECT_FALSE(Pipe(legacy::kBulkRead, 2, block.data(), 10));
  const uint8_t setting5[2] = {0, 5};
  EXPECT_FALSE(Call(legacy::kSetInterface, setting5, 2, nullptr, 0));
}

TEST_F(LegacyDriverTest, BulkReadWaitsForDataUpToTheTimeout) {
  const int32_t timeout = 20;
  ASSERT_TRUE(Call(legacy::kSetTimeout, &timeout, 4, nullptr, 0));
  uint8_t data[16];
  EXPECT_FALSE(Pipe(legacy::kBulkRead, 0, data, 16));
  EXPECT_EQ(error_, platform::ERROR_SEM_TIMEOUT);
  // Ten bytes satisfy a 16-byte read: a short transfer is a success with the smaller count. The
  // produced data starts at 0, so byte 9 holds 9.
  device_.ProduceIn(10);
  ASSERT_TRUE(Pipe(legacy::kBulkRead, 0, data, 16));
  EXPECT_EQ(returned_, 10u);
  EXPECT_EQ(data[9], 9);
}

TEST_F(LegacyDriverTest, StreamingCodes) {
  const int32_t start[4] = {0, 512, 2, 2048};
  // This code answers with or without a stream: 0 before the start, 1 while it runs, 0 again after
  // the stop.
  EXPECT_EQ(Value32(legacy::kStreamStopPending, 0), 0u);
  ASSERT_TRUE(Call(legacy::kStartStream, start, 16, nullptr, 0));
  EXPECT_FALSE(Call(legacy::kStartStream, start, 16, nullptr, 0));
  EXPECT_EQ(Value32(legacy::kStreamStopPending, 0), 1u);
  EXPECT_EQ(Value32(legacy::kStreamDataCount, 0), 0u);

  device_.ProduceIn(1000);
  EXPECT_EQ(Value32(legacy::kStreamDataCount, 0), 1000u);
  std::vector<uint8_t> data(600);
  ASSERT_TRUE(Pipe(legacy::kStreamRead, 0, data.data(), 600));
  EXPECT_EQ(returned_, 600u);
  EXPECT_EQ(data[599], 599 % 251);
  EXPECT_EQ(Value32(legacy::kStreamOverflow, 0), 0u);

  device_.ProduceIn(4000);  // 400 waiting + 4000 > 2048: the driver loses data
  EXPECT_EQ(Value32(legacy::kStreamDataCount, 0), 2048u);
  EXPECT_EQ(Value32(legacy::kStreamOverflow, 0), 1u);

  ASSERT_TRUE(Pipe(legacy::kStopStream, 0));
  EXPECT_EQ(Value32(legacy::kStreamStopPending, 0), 0u);
  // With the stream stopped this query fails, so it goes through Pipe(), as Value32() expects
  // success.
  EXPECT_FALSE(Pipe(legacy::kStreamOverflow, 0, data.data(), 4));
  const int32_t start_out[4] = {1, 512, 2, 2048};
  EXPECT_FALSE(Call(legacy::kStartStream, start_out, 16, nullptr, 0));
}

// The transfer and buffer sizes are the caller's, up to 2 GiB: the driver's
// buffer holds only what the device sent, and a transfer read in pieces costs
// the virtual time of one.
TEST_F(LegacyDriverTest, AStreamOfHugeTransfersHoldsOnlyWhatTheDeviceSent) {
  std::vector<uint32_t> costs;
  device_.SetCostSink([&](uint32_t ms) { costs.push_back(ms); });
  const int32_t start[4] = {0, 0x7FFFFFFF, 0, 0x7FFFFFFF};
  ASSERT_TRUE(Call(legacy::kStartStream, start, 16, nullptr, 0));
  // Polling an idle stream must not charge virtual time, however large the transfers asked for.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Value32(legacy::kStreamDataCount, 0), 0u);
  EXPECT_TRUE(costs.empty());

  device_.ProduceIn(100000);
  EXPECT_EQ(Value32(legacy::kStreamDataCount, 0), 100000u);
  uint32_t total = 0;
  for (uint32_t ms : costs) total += ms;
  // One unit for each 8192 bytes begun: 108191 / 8192 gives 13 for 100000 bytes. Rounding up many
  // small pieces one by one would add up to more.
  EXPECT_EQ(total, (100000u + 8191) / 8192);
  std::vector<uint8_t> data(100000);
  ASSERT_TRUE(Pipe(legacy::kStreamRead, 0, data.data(), 100000));
  EXPECT_EQ(returned_, 100000u);
  for (uint32_t i : {0u, 65535u, 65536u, 99999u}) EXPECT_EQ(data[i], i % 251) << i;
  EXPECT_EQ(Value32(legacy::kStreamOverflow, 0), 0u);
}

TEST_F(LegacyDriverTest, OtherCodes) {
  uint32_t frame = 0;
  EXPECT_TRUE(Call(legacy::kGetFrameNumber, nullptr, 0, &frame, 4));
  EXPECT_EQ(returned_, 4u);
  EXPECT_TRUE(Call(legacy::kReset, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(Pipe(legacy::kAbortPipe, 1));
  EXPECT_FALSE(Pipe(legacy::kAbortPipe, 7));
  EXPECT_TRUE(Call(legacy::kSuspend, nullptr, 0, nullptr, 0));
  const uint8_t identity[10] = {1, 2, 0, 0, 0xDF, 0, 1, 0, 0, 0};
  uint8_t data[7];
  EXPECT_FALSE(Call(legacy::kVendorRequest, identity, 10, data, 7));  // suspended
  EXPECT_TRUE(Call(legacy::kResume, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(Call(legacy::kVendorRequest, identity, 10, data, 7));
  EXPECT_TRUE(Call(legacy::kPowerCycle, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(Call(0x222000, nullptr, 0, nullptr, 0));
  EXPECT_EQ(error_, platform::ERROR_NOT_SUPPORTED);
}

// The other tests name the codes through the same constants they check, so a renumbered constant
// could go unnoticed there. These literals do not depend on the header and would catch it.
TEST(LegacyIoctlCodes, MatchTheDriversTable) {
  EXPECT_EQ(legacy::kGetDeviceDescriptor, 0x222004u);
  EXPECT_EQ(legacy::kPowerCycle, 0x222029u);
  EXPECT_EQ(legacy::kAbortPipe, 0x22203Du);
  EXPECT_EQ(legacy::kBulkRead, 0x22204Eu);
  EXPECT_EQ(legacy::kVendorRequest, 0x222059u);
  EXPECT_EQ(legacy::kVersion, 0x222074u);
  EXPECT_EQ(legacy::kStreamRead, 0x22208Eu);
  EXPECT_EQ(legacy::kSetTimeout, 0x22209Cu);
  EXPECT_EQ(legacy::kSuspend, 0x2220AFu);
  EXPECT_EQ(legacy::kResume, 0x2220B3u);
}

}  // namespace
}  // namespace sim
