// The update device object: open with its driver-version check and
// transfer-mode detection, stop, close, the request wrappers and the status
// channel, on the simulated device under both driver kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/update/update_fixture.h"
#include "usb/kv_results.h"

namespace kvtest {
namespace {

using sim::InterfaceClass;
using sim::RequestFault;

constexpr uint8_t kGetDescriptor = 6;
// Descriptor type 2 in the high byte and index 0 in the low one, as the value field of the request
// carries it.
constexpr uint16_t kConfigurationDescriptor = 0x0200;

// ---- status channel ----------------------------------------------------------

TEST(StatusChannel, ReportsNothingWhileNoCallbackIsSet) {
  StatusLog log;
  // The callbacks are shared by the whole program, so the test first clears whatever may have been
  // set before it.
  SetStatusCallbacks(StatusCallback(), StatusCallback(), 0);
  ReportLine("a line");
  ReportAppend("more");
  EXPECT_TRUE(log.lines.empty());

  // Only the set one reports.
  SetStatusCallbacks(StatusCallback(), Bind(&log, &StatusLog::AppendToLine), 0);
  ReportLine("not shown");
  ReportAppend("shown");
  EXPECT_EQ(log.lines, std::vector<std::string>{"shown"});
  // Cleared before log goes out of scope; the callbacks would otherwise keep pointing at it in
  // later tests.
  SetStatusCallbacks(StatusCallback(), StatusCallback(), 0);
}

TEST(StatusChannel, WidensTheTextAndHandsBackTheTag) {
  std::vector<std::pair<int32_t, UnicodeString>> calls;
  auto record = [&calls](int32_t tag, const UnicodeString& text) { calls.emplace_back(tag, text); };
  // The tag is handed back as it is with each call, and a negative one must keep its sign.
  SetStatusCallbacks(StatusCallback::FromFunction(record), StatusCallback::FromFunction(record), -42);
  ReportLine("Gerät reagiert nicht.");
  ReportAppend("\tOK");
  // Null text still makes a call, with an empty string, so the caller gets a line and no crash.
  ReportLine(nullptr);
  SetStatusCallbacks(StatusCallback(), StatusCallback(), 0);

  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, -42);
  // The two UTF-8 bytes of the umlaut become one character. Widening byte by byte would give two
  // wrong ones.
  EXPECT_EQ(calls[0].second, u"Ger\u00E4t reagiert nicht.");
  EXPECT_EQ(calls[1].second, u"\tOK");
  EXPECT_EQ(calls[2].second, u"");
}

// ---- open -----------------------------------------------------------------------

class UpdateDeviceTest : public ::testing::TestWithParam<InterfaceClass> {
 protected:
  sim::DeviceConfig Config() const { return Device(GetParam()); }
  // A fresh bus; the previous one (and its device) goes first, since only
  // one simulated environment can be installed at a time.
  UpdateBench& NewBench() {
    bench_.reset();
    return bench_.emplace();
  }

 private:
  // Holds the one bench of the test. A reference from NewBench dies with the next call, so loops
  // have to fetch it again in each round.
  std::optional<UpdateBench> bench_;
};

// Each TEST_P below runs once per driver kind, and the function puts the kind's name into the
// test's name so that a failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(DriverKinds, UpdateDeviceTest,
                         ::testing::Values(InterfaceClass::kLegacy, InterfaceClass::kWinUsb),
                         [](const auto& info) { return KindName(info.param); });

TEST_P(UpdateDeviceTest, OpenNamesTheObjectAfterItsPathAndEntersTheRegistry) {
  UpdateBench& bench = NewBench();
  sim::DeviceConfig config = Config();
  bench.Plug(config);
  ASSERT_EQ(bench.OpenAsMainWindow(config), 0);
  const UnicodeString path = platform::Widen(bench.PathOf("a"));
  EXPECT_EQ(bench.device->name, u"KVR7 " + path);
  EXPECT_EQ(bench.device->device_path, path);
  // The registry is keyed by the path and points at the object itself, which is why the object has
  // to take itself out when it dies.
  EXPECT_EQ(KVUSB::device_map.at(path), bench.device.get());
  EXPECT_EQ(bench.device->GetFWVersion(), "2.1.400");
  EXPECT_EQ(bench.device->use_winusb, GetParam() == InterfaceClass::kWinUsb ? 1 : 0);
}

TEST_P(UpdateDeviceTest, AFailedBaseOpenPassesItsCodeOn) {
  UpdateBench& bench = NewBench();
  sim::DeviceConfig config = Config();
  // Opening asks for the device's identity; with that request failing the open cannot succeed. The
  // update device must return the base's code unchanged and leave the driver closed.
  config.faults.push_back(FailFault(0xDF, 1));  // identity
  bench.Plug(config);
  EXPECT_EQ(bench.OpenAsMainWindow(config), kvresult::kOpenIdentityFailed);
  EXPECT_FALSE(bench.device->IsDriverOpen());
}

TEST(UpdateDeviceOpen, RefusesALegacyDriverOlderThanVersion2) {
  struct Case {
    uint8_t driver_major;
    int expected;
  };
  for (const Case& c : {Case{1, kvresult::kDriverTooOld}, Case{2, kvresult::kOk},
                        Case{3, kvresult::kOk}}) {
    UpdateBench bench;
    sim::DeviceConfig config = Device(InterfaceClass::kLegacy);
    // The minor number is 9 in all three cases, so the major number alone can decide: 1.9.1 is
    // refused and 2.9.1 accepted.
    config.driver_version = {c.driver_major, 9, 1};
    bench.Plug(config);
    EXPECT_EQ(bench.OpenAsMainWindow(config), c.expected) << int{c.driver_major};
    // A refusal closes the driver again; the object must not be left half open.
    EXPECT_EQ(bench.device->IsDriverOpen(), c.expected == kvresult::kOk);
  }
}

// ---- transfer mode ---------------------------------------------------------

// Configuration descriptor blocks for the walk: header, interface, endpoints.
std::vector<uint8_t> ConfigBlock(uint16_t total, std::vector<uint8_t> after_header,
                                 uint8_t header_length = 9) {
  // The total and the header's length are written as given, not worked out, so a case can announce
  // more or less than it delivers. An honest block with one endpoint has 9 + 9 + 7 = 25 bytes.
  std::vector<uint8_t> block = {header_length, 2, static_cast<uint8_t>(total),
                                static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50};
  for (uint8_t byte : after_header) block.push_back(byte);  // (insert trips a GCC 12 -O2 false warning)
  return block;
}
// It announces two endpoints while most blocks below carry one or none, so the walk has to go by
// the lengths and not by this count.
const std::vector<uint8_t> kInterface = {9, 4, 0, 0, 2, 0xFF, 0, 0, 0};
// The low two bits of the attributes give the type: 1 isochronous, 2 bulk, 3 interrupt. The packet
// size goes low byte first, 512 as 0x00 0x02.
std::vector<uint8_t> Endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet) {
  return {7, 5, address, attributes, static_cast<uint8_t>(max_packet),
          static_cast<uint8_t>(max_packet >> 8), 0};
}
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// transfer_mode_value matters to firmware that is asked by request, max_packet_size to firmware
// judged by its descriptor. expected_mode is either the mode, 1 or 2, or the error code that ends
// up in its place.
struct ModeCase {
  const char* what;
  sim::Version firmware;
  uint32_t transfer_mode_value = 1;
  uint16_t max_packet_size = 512;
  std::vector<RequestFault> faults;
  int expected_mode;
};

std::vector<ModeCase> ModeCases() {
  // One build apart, at the border between the two ways of detection: 2.0.329 is asked with a
  // request, while for 2.0.328 the configuration descriptor is walked.
  const sim::Version kByRequest{2, 0, 329};
  const sim::Version kByDescriptor{2, 0, 328};
  const auto bulk512 = Endpoint(0x02, 2, 512);
  const auto bulk64 = Endpoint(0x02, 2, 64);
  const auto iso1023 = Endpoint(0x83, 1, 1023);
  const auto interrupt128 = Endpoint(0x84, 3, 128);
  // In the descriptor cases a bulk or interrupt endpoint above 64 bytes gives mode 2 and anything
  // else 1. Damaged blocks often place a 512-byte bulk endpoint behind the damage, so a walk that
  // went on too far would answer 2. The cut endpoint ends at 9 + 9 + 4 = 22 bytes, before its
  // packet size, and must not count.
  return {
      {"request zero selects 1", kByRequest, 0, 512, {}, 1},
      {"request non-zero selects 2", kByRequest, 7, 64, {}, 2},
      {"request reply of 3 bytes", kByRequest, 7, 512, {ShortFault(0xDF, 18, 3)}, kvresult::kTransferModeTooShort},
      {"request failing", kByRequest, 7, 512, {FailFault(0xDF, 18)}, kvresult::kDriverFailed},
      {"bulk endpoint of 512 bytes", kByDescriptor, 0, 512, {}, 2},
      {"64-byte bulk and 1023-byte isochronous", kByDescriptor, 0, 64, {}, 1},
      {"descriptor read failing", kByDescriptor, 0, 512,
       {FailFault(kGetDescriptor, kConfigurationDescriptor)}, kvresult::kDriverFailed},
      {"interrupt endpoint above 64 bytes", kByDescriptor, 0, 64,
       {ReplyFault(kGetDescriptor, kConfigurationDescriptor,
                   ConfigBlock(25, Join({kInterface, interrupt128})))}, 2},
      {"isochronous endpoint only", kByDescriptor, 0, 512,
       {ReplyFault(kGetDescriptor, kConfigurationDescriptor,
                   ConfigBlock(25, Join({kInterface, iso1023})))}, 1},
      {"zero-length descriptor ends the walk", kByDescriptor, 0, 512,
       {ReplyFault(kGetDescriptor, kConfigurationDescriptor,
                   ConfigBlock(34, Join({kInterface, {0, 4, 0}, bulk512})))}, 1},
      {"zero-length header ends the walk", kByDescriptor, 0, 512,
       {ReplyFault(kGetDescriptor, kConfigurationDescriptor,
                   ConfigBlock(25, Join({kInterface, bulk512}), 0))}, 1},
      {"total length shorter than the header", kByDescriptor, 0, 512,
       {ReplyFault(kGetDescriptor, kConfigurationDescriptor, ConfigBlock(5, {}))}, 1},
      {"total length of zero", kByDescriptor, 0, 512,
       {ReplyFault(kGetDescriptor, kConfigurationDescriptor, ConfigBlock(0, {}))}, 1},
      {"endpoint cut by the total length", kByDescriptor, 0, 512,
       {ReplyFault(kGetDescriptor, kConfigurationDescriptor,
                   ConfigBlock(22, Join({kInterface, {7, 5, 0x02, 2}})))}, 1},
      {"descriptor length running past the total", kByDescriptor, 0, 512,
       {ReplyFault(kGetDescriptor, kConfigurationDescriptor,
                   ConfigBlock(18, Join({{200, 4, 0, 0, 2, 0, 0, 0, 0}, bulk512})))}, 1},
      {"total length beyond the bytes delivered", kByDescriptor, 0, 512,
       {ReplyFault(kGetDescriptor, kConfigurationDescriptor,
                   ConfigBlock(400, Join({kInterface, bulk64})))}, 1},
  };
}

TEST_P(UpdateDeviceTest, DetectsTheTransferModeAtOpen) {
  for (const ModeCase& c : ModeCases()) {
    SCOPED_TRACE(c.what);
    UpdateBench& local = NewBench();
    sim::DeviceConfig config = Config();
    config.firmware = c.firmware;
    config.transfer_mode_value = c.transfer_mode_value;
    config.max_packet_size = c.max_packet_size;
    config.faults = c.faults;
    local.Plug(config);
    ASSERT_EQ(local.OpenAsMainWindow(config), 0);  // a failed detection does not fail the open
    // The error code is kept in transfer_mode itself, so code that uses the mode must be ready for
    // values other than 1 and 2.
    EXPECT_EQ(local.device->transfer_mode, c.expected_mode);
    if (c.expected_mode == kvresult::kDriverFailed) {
      // The failed request closed the driver; the next one finds it closed.
      EXPECT_EQ(local.device->QueryBoardRevision(), kvresult::kNotOpen);
      // With the driver closed the detection answers 0, which is neither a mode nor the error the
      // query above gives.
      EXPECT_EQ(local.device->DetectTransferMode(), 0);
    }
  }
}

// ---- stop, close, request wrappers --------------------------------------------

TEST_P(UpdateDeviceTest, StopSendsTheCommandsOfTheFirmwareVersion) {
  struct Case {
    sim::Version firmware;
    std::vector<std::string> stops;
  };
  // From build 328 on a single command with value 11 stops the device; build 327 needs three, with
  // values 8, 6 and 0 in this order.
  for (const Case& c : {Case{{2, 0, 328}, {"@ a out 0xd1 0x000b 0x0000 0 -> ok"}},
                        Case{{2, 0, 327},
                             {"@ a out 0xd1 0x0008 0x0000 0 -> ok",
                              "@ a out 0xd1 0x0006 0x0000 0 -> ok",
                              "@ a out 0xd1 0x0000 0x0000 0 -> ok"}}}) {
    UpdateBench& local = NewBench();
    sim::DeviceConfig config = Config();
    config.firmware = c.firmware;
    local.PlugAndOpen(config);
    EXPECT_EQ(local.device->StopDevice(), 0);
    std::vector<std::string> stops;
    // Keeps the stop commands and drops other requests. Those of the open are already gone,
    // because PlugAndOpen leaves the trace empty.
    for (const std::string& line : local.env.bus.TakeTrace()) {
      if (line.find(" 0xd1 ") != std::string::npos) stops.push_back(line);
    }
    EXPECT_EQ(stops, c.stops) << c.firmware.ToString();
  }
}

TEST_P(UpdateDeviceTest, CloseStopsTheDeviceThenClosesTheDriver) {
  UpdateBench& bench = NewBench();
  bench.PlugAndOpen(Config());
  // Makes sure the mode was set, so that the zero after closing proves it was cleared.
  EXPECT_NE(bench.device->transfer_mode, 0);
  EXPECT_EQ(bench.device->CloseDevice(), 0);
  EXPECT_FALSE(bench.device->IsDriverOpen());
  EXPECT_EQ(bench.device->transfer_mode, 0);
  EXPECT_TRUE(TraceContainsInOrder(bench.env.bus.TakeTrace(), {"@ a out 0xd1 0x000b 0x0000 0 -> ok"}));
  // The second close finds the driver closed, says so and sends nothing to the device.
  EXPECT_EQ(bench.device->CloseDevice(), kvresult::kNotOpen);
  EXPECT_TRUE(bench.env.bus.TakeTrace().empty());
}

TEST_P(UpdateDeviceTest, CloseAfterAFailedStopStillClosesTheDriver) {
  UpdateBench& bench = NewBench();
  sim::DeviceConfig config = Config();
  // Fails the stop with value 11, the one that closing sends to this firmware.
  RequestFault stop = FailFault(0xD1, 11);
  stop.from_call = 2;  // the main window's stop after the open still works
  config.faults.push_back(stop);
  bench.PlugAndOpen(config);
  // The close goes on after the failed stop, finds the driver already closed and returns that
  // code, so the caller sees kNotOpen and not the error of the stop.
  EXPECT_EQ(bench.device->CloseDevice(), kvresult::kNotOpen);  // the failed stop closed it
  EXPECT_FALSE(bench.device->IsDriverOpen());
}

TEST_P(UpdateDeviceTest, DestructionClosesTheDevice) {
  UpdateBench& bench = NewBench();
  bench.PlugAndOpen(Config());
  // The bench outlives the device object, so its trace can still show that the destructor sent the
  // stop.
  bench.device.reset();
  EXPECT_TRUE(TraceContainsInOrder(bench.env.bus.TakeTrace(), {"@ a out 0xd1 0x000b 0x0000 0 -> ok"}));
  // An entry left behind would point at a destroyed object.
  EXPECT_TRUE(KVUSB::device_map.empty());
}

TEST_P(UpdateDeviceTest, ArmDeviceTimerSendsTensOfMillisecondsRoundedUpAndCapped) {
  UpdateBench& bench = NewBench();
  bench.PlugAndOpen(Config());
  struct Case {
    uint32_t ms;
    const char* index;
  };
  // The unit is 10 ms, rounded up so that a short time never becomes zero: 11 gives 2, 2000 gives
  // 200 or 0xc8. 655350 is the most that fits into 16 bits, and anything above stays at 0xffff.
  // The largest input guards the rounding: adding 9 to it in 32 bits would wrap to 8 and send 0.
  for (const Case& c : {Case{0, "0x0000"}, Case{1, "0x0001"}, Case{10, "0x0001"}, Case{11, "0x0002"},
                        Case{30, "0x0003"}, Case{2000, "0x00c8"}, Case{655350, "0xffff"},
                        Case{655351, "0xffff"}, Case{0xFFFFFFFFu, "0xffff"}}) {
    EXPECT_EQ(bench.device->ArmDeviceTimer(c.ms), 0);
    EXPECT_EQ(bench.env.bus.TakeTrace(),
              std::vector<std::string>{std::string("@ a out 0xe2 0x0002 ") + c.index + " 0 -> ok"})
        << c.ms << " ms";
  }
}

TEST_P(UpdateDeviceTest, QueryBoardRevision) {
  struct Case {
    const char* what;
    uint32_t value;
    std::vector<RequestFault> faults;
    int expected;
  };
  // The wide value needs more than 16 bits, so a result cut to a word would show. A short reply
  // does not give an error but 256, whatever the device holds, while a failed request returns the
  // driver's error code.
  const std::vector<Case> cases = {
      {"revision 6", 6, {}, 6},
      {"wide value", 0x12345, {}, 0x12345},
      {"reply of 3 bytes", 6, {ShortFault(0xDF, 17, 3)}, 256},
      {"request failing", 6, {FailFault(0xDF, 17)}, kvresult::kDriverFailed},
  };
  for (const Case& c : cases) {
    UpdateBench& local = NewBench();
    sim::DeviceConfig config = Config();
    config.board_revision_value = c.value;
    config.faults = c.faults;
    // The faults concern the query for the revision alone, so the open succeeds in each case and
    // the query itself is what meets them.
    local.PlugAndOpen(config);
    EXPECT_EQ(local.device->QueryBoardRevision(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kvtest
