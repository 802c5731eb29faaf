// The device's answers to every request of its protocol, as a table, plus
// descriptors, the trace line format and the bulk IN stream.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "device_test_util.h"
#include "sim/device_protocol.h"
#include "sim/firmware_model.h"

namespace sim {
namespace {

namespace p = protocol;
using testing::VendorIn;
using testing::VendorOut;

// Checks a FirmwareModel from the host's side: each test builds its own device, sends control or
// bulk transfers, and compares results, reply bytes or a state() snapshot. The two parameterised
// suites run one request per row on a fresh device, so no row depends on another, while the single
// tests after them cover sequences in which earlier requests shape later answers. A result of -1
// is a stall, and a result from 0 up is the number of bytes moved. The last test adds a second
// thread that produces bulk IN data while the first one reads it.
std::vector<uint8_t> Bytes(const std::string& s, bool terminator) {
  std::vector<uint8_t> b(s.begin(), s.end());
  if (terminator) b.push_back(0);
  return b;
}

// One row of the IN table. An empty `prefix` leaves the content unchecked, so only the count is
// compared, as for the identity that gives 7 bytes when 64 are asked.
struct InCase {
  const char* what;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint32_t length;
  int result;                   // -1 = stall
  std::vector<uint8_t> prefix;  // expected first bytes of the reply
};

class DeviceAnswers : public ::testing::TestWithParam<InCase> {};

TEST_P(DeviceAnswers, InRequest) {
  DeviceConfig config;
  config.name = "a";
  config.firmware = {2, 1, 400};
  config.board_revision = 6;
  config.board_revision_value = 0x01020306;
  config.transfer_mode_value = 7;
  FirmwareModel device(config);
  const InCase& c = GetParam();
  const auto reply = VendorIn(device, c.request, c.value, c.index, c.length);
  ASSERT_NE(reply.result, -1000) << c.what << ": reply longer than asked";
  EXPECT_EQ(reply.result, c.result) << c.what;
  // This has to be an ASSERT: the next check forms begin() + prefix.size(), which would run past
  // the end of a shorter reply.
  ASSERT_GE(reply.bytes.size(), c.prefix.size()) << c.what;
  EXPECT_EQ(std::vector<uint8_t>(reply.bytes.begin(), reply.bytes.begin() + c.prefix.size()),
            c.prefix)
      << c.what;
}

// Numbers arrive little-endian: 400 is 0x0190 and comes as 90 01 00 00, followed by 2 and 1 and,
// when 7 bytes are asked, the board revision 6. Texts count their terminator, so the ten
// characters of the date give 11 bytes, and a cut to 4 loses the terminator with the rest. Swap
// finish stalls because no swap init came before it on that row's device.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceAnswers,
    ::testing::Values(
        InCase{"identity 6", p::kQuery, 1, 0, 6, 6, {0x90, 0x01, 0, 0, 2, 1}},
        InCase{"identity 7 with board", p::kQuery, 1, 0, 7, 7, {0x90, 0x01, 0, 0, 2, 1, 6}},
        InCase{"identity asked 64 still 7", p::kQuery, 1, 0, 64, 7, {}},
        InCase{"identity wrong index", p::kQuery, 1, 5, 7, -1, {}},
        InCase{"date", p::kQuery, 3, 0, 32, 11, Bytes("12.03.2023", true)},
        InCase{"date cut to length", p::kQuery, 3, 0, 4, 4, Bytes("12.0", false)},
        InCase{"version text", p::kQuery, 4, 0, 64, 13, Bytes("KVR7 2.1.400", true)},
        InCase{"frame number", p::kQuery, 8, 0, 2, 2, {}},
        InCase{"program state", p::kQuery, 16, 0, 64, 8, {8, 0, 6, 0, 2, 2}},
        InCase{"check record", p::kQuery, 16, 4, 64, 29, {29, 0}},
        InCase{"state, unknown index", p::kQuery, 16, 2, 64, -1, {}},
        InCase{"board revision value", p::kQuery, 17, 0, 4, 4, {0x06, 0x03, 0x02, 0x01}},
        InCase{"transfer mode", p::kQuery, 18, 7, 4, 4, {7, 0, 0, 0}},
        InCase{"transfer mode wrong index", p::kQuery, 18, 0, 4, -1, {}},
        InCase{"unknown query value", p::kQuery, 99, 0, 4, -1, {}},
        InCase{"status idle", p::kUpdate, 255, 0, 4, 4, {p::kStatusIdle, 0, 0, 0}},
        InCase{"swap finish without swap", p::kUpdate, 16, 2, 64, -1, {}},
        InCase{"swap init", p::kUpdate, 16, 1, 64, 3, {}},
        InCase{"unknown request", 0xAB, 0, 0, 4, -1, {}}));

struct OutCase {
  const char* what;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  bool accepted;
};

class DeviceOutAnswers : public ::testing::TestWithParam<OutCase> {};

TEST_P(DeviceOutAnswers, OutRequest) {
  FirmwareModel device(DeviceConfig{});
  const OutCase& c = GetParam();
  // No data goes along, so an accepted request moves zero bytes and returns 0.
  EXPECT_EQ(VendorOut(device, c.request, c.value, c.index), c.accepted ? 0 : -1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceOutAnswers,
    ::testing::Values(OutCase{"stop 0", p::kStop, 0, 0, true},
                      OutCase{"stop 6", p::kStop, 6, 0, true},
                      OutCase{"stop 8", p::kStop, 8, 0, true},
                      OutCase{"stop 11", p::kStop, 11, 0, true},
                      OutCase{"stop unknown value", p::kStop, 5, 0, false},
                      OutCase{"prepare", p::kPrepare, 13, 0, true},
                      OutCase{"closing 0xD5", p::kPrepare, 13, 1, true},
                      OutCase{"closing 0xE0", p::kSession, 19, 1, true},
                      OutCase{"generic driver open", p::kSession, 0x16, 0x10, true},
                      OutCase{"0xE0 unknown", p::kSession, 1, 1, false},
                      OutCase{"timer", p::kControl, 2, 200, true},
                      OutCase{"header without swap", p::kUpdate, 16, 0, false},
                      OutCase{"unknown request", 0xAC, 0, 0, false}));

// The setup packets are built by hand because VendorIn and VendorOut each fix the direction. Both
// requests are accepted the right way round in the tables, so the direction alone causes the
// stall.
TEST(FirmwareModel, VendorRequestInTheWrongDirectionStalls) {
  FirmwareModel device(DeviceConfig{});
  uint8_t buffer[8] = {};
  const platform::UsbSetupPacket out_query{p::kVendorOut, p::kQuery, 1, 0, 7};
  EXPECT_EQ(device.Control(out_query, buffer, 7), -1);
  const platform::UsbSetupPacket in_stop{p::kVendorIn, p::kStop, 11, 0, 0};
  EXPECT_EQ(device.Control(in_stop, buffer, 0), -1);
}

// Index 3 arms the timer for 30 ms, a step of 10 ms. Prepare 13 and session 19, both with index 1,
// each count as a closing request, hence 2.
TEST(FirmwareModel, KeepsWhatItWasTold) {
  FirmwareModel device(DeviceConfig{});
  VendorOut(device, p::kStop, 11, 0);
  VendorOut(device, p::kControl, 2, 3);
  VendorOut(device, p::kSession, 0x16, 0x10);
  VendorOut(device, p::kPrepare, 13, 1);
  VendorOut(device, p::kSession, 19, 1);
  const FirmwareModel::State state = device.state();
  EXPECT_EQ(state.last_stop_value, 11);
  EXPECT_TRUE(state.timer_armed);
  EXPECT_EQ(state.timer_ms, 30u);
  EXPECT_EQ(state.open_requests, 1u);
  EXPECT_EQ(state.closing_requests, 2u);
}

// Without a configured text the device builds one from `firmware`; a configured text replaces it
// whole, "KVR7" included.
TEST(FirmwareModel, TextsFollowConfiguration) {
  DeviceConfig config;
  config.firmware = {2, 0, 326};
  FirmwareModel derived(config);
  EXPECT_EQ(VendorIn(derived, p::kQuery, 4, 0, 64).bytes, Bytes("KVR7 2.0.326", true));
  config.text = "custom";
  FirmwareModel given(config);
  EXPECT_EQ(VendorIn(given, p::kQuery, 4, 0, 64).bytes, Bytes("custom", true));
}

// Bytes 4 and 5 of the state record tell the programs apart: 2 and 2 for the application in the
// table above, 0 and 1 for the loader.
TEST(FirmwareModel, LoaderReportsItsStateAndHasNoSwap) {
  DeviceConfig config;
  config.program_state = ProgramState::kLoader;
  FirmwareModel device(config);
  const auto state = VendorIn(device, p::kQuery, 16, 0, 64);
  ASSERT_EQ(state.result, 8);
  EXPECT_EQ(state.bytes[4], 0);
  EXPECT_EQ(state.bytes[5], 1);
  EXPECT_EQ(VendorIn(device, p::kUpdate, 16, 1, 64).result, -1);
}

// Request type 0x80 with request 6 is the standard GET_DESCRIPTOR, which carries the descriptor
// type in the high byte of its value. The product id stands at offset 10 and the device release at
// offset 12, both little-endian.
TEST(FirmwareModel, DescriptorsThroughStandardRequests) {
  DeviceConfig config;
  config.id_product = 0x85;
  config.bcd_device = 0x0123;
  FirmwareModel device(config);
  uint8_t d[64] = {};
  const platform::UsbSetupPacket device_descriptor{0x80, 6, 0x0100, 0, 18};
  ASSERT_EQ(device.Control(device_descriptor, d, 18), 18);
  EXPECT_EQ(d[0], 18);
  EXPECT_EQ(d[1], 1);
  EXPECT_EQ(d[10] | (d[11] << 8), 0x85);
  EXPECT_EQ(d[12] | (d[13] << 8), 0x0123);
  EXPECT_EQ(device.Control(device_descriptor, d, 8), 8);  // never more than asked

  const platform::UsbSetupPacket configuration{0x80, 6, 0x0200, 0, 9};
  ASSERT_EQ(device.Control(configuration, d, 9), 9);
  const uint16_t total = static_cast<uint16_t>(d[2] | (d[3] << 8));
  EXPECT_EQ(total, device.ConfigurationDescriptor().size());
  // 62 bytes: the configuration, setting 0 with two endpoints, then setting 1 with three.
  // Interfaces take 9 bytes and endpoints 7.
  EXPECT_EQ(total, 9 + 9 + 7 + 7 + 9 + 7 + 7 + 7);
  const platform::UsbSetupPacket report{0x80, 6, 0x0600, 0, 10};
  EXPECT_EQ(device.Control(report, d, 10), -1);
}

// What the transfer-mode detection walks: the first endpoint above 64 bytes
// that is not isochronous.
TEST(FirmwareModel, ConfigurationDescriptorEndpoints) {
  DeviceConfig config;
  config.max_packet_size = 64;
  FirmwareModel device(config);
  const auto d = device.ConfigurationDescriptor();
  std::vector<std::pair<uint8_t, uint16_t>> endpoints;  // attributes, max packet
  // Each descriptor starts with its own length, so adding d[at] leads to the next one, and
  // starting at d[0] skips the configuration descriptor. A zero length would keep the loop from
  // ending.
  for (std::size_t at = d[0]; at < d.size(); at += d[at]) {
    if (d[at + 1] == 5) endpoints.emplace_back(d[at + 3], d[at + 4] | (d[at + 5] << 8));
  }
  // Attributes 2 mean bulk and 1 isochronous. Here only the isochronous endpoint is above 64
  // bytes, so the detection finds no match.
  const std::vector<std::pair<uint8_t, uint16_t>> expected{{2, 64}, {2, 64}, {2, 64}, {2, 64},
                                                           {1, 1023}};
  EXPECT_EQ(endpoints, expected);

  config.iso_alt_setting = false;
  config.max_packet_size = 512;
  FirmwareModel plain(config);
  EXPECT_EQ(plain.ConfigurationDescriptor().size(), 9u + 9 + 7 + 7);
  EXPECT_EQ(plain.Endpoints(0)[1].address, protocol::kBulkOutEndpoint);
  EXPECT_EQ(plain.Endpoints(0)[1].max_packet_size, 512);
  EXPECT_TRUE(plain.Endpoints(1).empty());
}

TEST(FirmwareModel, InterfaceSettings) {
  FirmwareModel device(DeviceConfig{});
  uint8_t setting = 0xFF;
  const platform::UsbSetupPacket set1{0x01, 0x0B, 1, 0, 0};
  EXPECT_EQ(device.Control(set1, nullptr, 0), 0);
  const platform::UsbSetupPacket get{0x81, 0x0A, 0, 0, 1};
  EXPECT_EQ(device.Control(get, &setting, 1), 1);
  EXPECT_EQ(setting, 1);
  // Setting 2 does not exist, and the refused request must leave setting 1 in force.
  const platform::UsbSetupPacket set2{0x01, 0x0B, 2, 0, 0};
  EXPECT_EQ(device.Control(set2, nullptr, 0), -1);
  EXPECT_EQ(device.state().alternate_setting, 1);
}

TEST(FirmwareModel, TraceLinesAsTheScenarioPrintsThem) {
  DeviceConfig config;
  config.name = "a";
  FirmwareModel device(config);
  std::vector<std::string> lines;
  device.SetTraceSink([&](const std::string& line) { lines.push_back(line); });
  VendorIn(device, p::kQuery, 1, 0, 6);
  VendorOut(device, p::kStop, 11, 0);
  VendorIn(device, p::kQuery, 18, 0, 4);
  uint8_t d[18];
  device.Control({0x80, 6, 0x0100, 0, 18}, d, 18);
  std::vector<uint8_t> block(8192);
  device.BulkOut(protocol::kBulkOutEndpoint, block.data(), 8192);
  device.BulkOut(0x05, block.data(), 10);
  // An IN line ends in the count delivered, an OUT request without data in "ok" and a stall in
  // "fail". Lengths are decimal but value and index are hex, so stop 11 shows as 0x000b and query
  // 18 as 0x0012.
  const std::vector<std::string> expected{
      "@ a in  0xdf 0x0001 0x0000 6 -> 6",      "@ a out 0xd1 0x000b 0x0000 0 -> ok",
      "@ a in  0xdf 0x0012 0x0000 4 -> fail",   "@ a in  0x06 0x0100 0x0000 18 -> 18",
      "@ a bulk 0x02 8192 -> 8192",             "@ a bulk 0x05 10 -> fail"};
  EXPECT_EQ(lines, expected);
}

TEST(FirmwareModel, CostOfTransfers) {
  FirmwareModel device(DeviceConfig{});
  std::vector<uint32_t> costs;
  device.SetCostSink([&](uint32_t ms) { costs.push_back(ms); });
  VendorIn(device, p::kQuery, 1, 0, 6);
  std::vector<uint8_t> data(20000);
  device.BulkOut(protocol::kBulkOutEndpoint, data.data(), 8192);
  device.BulkOut(protocol::kBulkOutEndpoint, data.data(), 8193);
  device.BulkOut(protocol::kBulkOutEndpoint, data.data(), 0);
  // One cost per transfer, in call order: 1 for the control request, 1 for 8192 bytes, 2 for 8193
  // and 1 for none. That fits one per started block of 8192 bytes, with 1 as the least.
  EXPECT_EQ(costs, (std::vector<uint32_t>{1, 1, 2, 1}));
}

TEST(FirmwareModel, BulkInStreamsTheCounterPatternAtTheTestsPace) {
  FirmwareModel device(DeviceConfig{});
  std::vector<uint8_t> buffer(600);
  // An empty stream gives 0 rather than a stall; the OUT and isochronous endpoints refuse bulk
  // reads with -1.
  EXPECT_EQ(device.BulkIn(protocol::kBulkInEndpoint, buffer.data(), 600), 0);
  EXPECT_EQ(device.BulkIn(protocol::kBulkOutEndpoint, buffer.data(), 600), -1);
  EXPECT_EQ(device.BulkIn(protocol::kIsoInEndpoint, buffer.data(), 600), -1);
  int notified = 0;
  device.SetInDataListener([&] { ++notified; });
  device.ProduceIn(300);
  EXPECT_EQ(notified, 1);
  ASSERT_EQ(device.BulkIn(protocol::kBulkInEndpoint, buffer.data(), 200), 200);
  ASSERT_EQ(device.BulkIn(protocol::kBulkInEndpoint, buffer.data() + 200, 400), 100);
  // The pattern repeats every 251 bytes, so a lost or repeated 64-byte packet would shift it and
  // show as a mismatch.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(buffer[i], i % 251) << i;
  // Switching to continuous notifies the listener again and lets a read fill completely. The
  // pattern goes on where the last read stopped: byte 300 holds 300 % 251 = 49, and 300 + 600
  // gives position 900.
  device.SetInContinuous(true);
  EXPECT_EQ(notified, 2);
  ASSERT_EQ(device.BulkIn(protocol::kBulkInEndpoint, buffer.data(), 600), 600);
  EXPECT_EQ(buffer[0], 300 % 251);
  EXPECT_EQ(device.state().in_stream_position, 900u);
}

TEST(FirmwareModel, ConcurrentCallersAreSerialised) {
  FirmwareModel device(DeviceConfig{});
  std::thread producer([&] {
    // 2000 calls of 7 bytes make the 14000 that end the reading loop, so a lost byte would keep it
    // running.
    for (int i = 0; i < 2000; ++i) device.ProduceIn(7);
  });
  uint64_t received = 0;
  std::vector<uint8_t> buffer(64);
  while (received < 14000) {
    VendorIn(device, p::kQuery, 1, 0, 6);
    const int n = device.BulkIn(protocol::kBulkInEndpoint, buffer.data(), 64);
    // `received + i` is the position in the whole stream, so order is checked across reads and not
    // just within one.
    for (int i = 0; i < n; ++i) ASSERT_EQ(buffer[i], (received + i) % 251);
    received += static_cast<uint64_t>(n);
  }
  producer.join();
  EXPECT_EQ(received, 14000u);
}

}  // namespace
}  // namespace sim
