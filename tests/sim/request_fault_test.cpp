// Injected request faults: each kind, the value/index match, the window of
// calls, the order among several faults, and counting as received.
#include <gtest/gtest.h>

#include <vector>

#include "device_test_util.h"
#include "sim/device_protocol.h"
#include "sim/firmware_model.h"

namespace sim {
namespace {

namespace p = protocol;
using testing::VendorIn;
using testing::VendorOut;

// Gives a simulated device a list of request faults and checks how its control requests then
// behave. Fault() fills in the request and the kind; a value or index left unset matches any, and
// the default window runs from the first call on. WithFaults() puts the faults into an otherwise
// default device, and Results() repeats one query to show which calls were hit. A result of -1 is
// a stall; otherwise it is the number of bytes delivered. Matching calls are counted as they
// arrive, so tests build a new device for each case.
RequestFault Fault(uint8_t request, RequestFault::Kind kind) {
  RequestFault f;
  f.request = request;
  f.kind = kind;
  return f;
}

FirmwareModel WithFaults(std::vector<RequestFault> faults) {
  DeviceConfig config;
  config.faults = std::move(faults);
  return FirmwareModel(config);
}

// 7 is the full identity reply and -1 a stalled call, so the list shows the fault's window
// directly.
std::vector<int> Results(FirmwareModel& device, int calls, uint16_t value = 1) {
  std::vector<int> results;
  for (int i = 0; i < calls; ++i) results.push_back(VendorIn(device, p::kQuery, value, 0, 7).result);
  return results;
}

TEST(RequestFault, FailStallsAndIsNotCarriedOut) {
  auto fault = Fault(p::kUpdate, RequestFault::Kind::kFail);
  fault.value = 16;
  fault.index = 1;
  FirmwareModel device = WithFaults({fault});
  EXPECT_EQ(VendorIn(device, p::kUpdate, 16, 1, 64).result, -1);
  // The stall alone is not enough: the request must also leave the device unchanged, with no swap
  // open.
  EXPECT_FALSE(device.state().swap_open);
  EXPECT_EQ(VendorIn(device, p::kUpdate, 255, 0, 4).result, 4);  // other value: untouched
}

TEST(RequestFault, FailedOutRequestIsNotCarriedOut) {
  auto fault = Fault(p::kStop, RequestFault::Kind::kFail);
  FirmwareModel device = WithFaults({fault});
  EXPECT_EQ(VendorOut(device, p::kStop, 11, 0), -1);
  // A stop that got through would have stored 11 here.
  EXPECT_FALSE(device.state().last_stop_value.has_value());
}

TEST(RequestFault, ReplyLenCutsTheReply) {
  auto fault = Fault(p::kQuery, RequestFault::Kind::kReplyLen);
  fault.value = 18;
  fault.reply_len = 3;
  FirmwareModel device = WithFaults({fault});
  EXPECT_EQ(VendorIn(device, p::kQuery, 18, 7, 4).result, 3);
  EXPECT_EQ(VendorIn(device, p::kQuery, 17, 0, 4).result, 4);
}

TEST(RequestFault, ReplyReplacesTheBytesButNeverExceedsTheLengthAsked) {
  auto fault = Fault(p::kUpdate, RequestFault::Kind::kReply);
  fault.value = 255;
  fault.reply = {0x01, 0x00, 0x00, 0x00, 0x99};
  FirmwareModel device = WithFaults({fault});
  // Five bytes are configured and four asked for, so min(5, 4) = 4 come back and 0x99 is dropped.
  // The second device shows the other side: 30 configured bytes for a request of 64 return 30,
  // without padding.
  const auto reply = VendorIn(device, p::kUpdate, 255, 0, 4);
  EXPECT_EQ(reply.result, 4);
  EXPECT_EQ(reply.bytes, (std::vector<uint8_t>{1, 0, 0, 0}));
  auto thirty = Fault(p::kQuery, RequestFault::Kind::kReply);
  thirty.value = 16;
  thirty.index = 4;
  thirty.reply = std::vector<uint8_t>(30, 0);
  FirmwareModel device2 = WithFaults({thirty});
  EXPECT_EQ(VendorIn(device2, p::kQuery, 16, 4, 64).result, 30);
}

// A cut or replaced reply delivers only the bytes it reports: the host's
// buffer keeps its old content past that count, as with a real device.
TEST(RequestFault, NothingReachesTheBufferPastTheReportedCount) {
  struct Case {
    const char* what;
    RequestFault fault;
    platform::UsbSetupPacket setup;
    int expected;
    std::vector<uint8_t> delivered;
  };
  auto cut = [](uint8_t request, uint16_t value, uint32_t len) {
    auto f = Fault(request, RequestFault::Kind::kReplyLen);
    f.value = value;
    f.reply_len = len;
    return f;
  };
  auto replace = [](uint8_t request, uint16_t value, std::vector<uint8_t> bytes) {
    auto f = Fault(request, RequestFault::Kind::kReply);
    f.value = value;
    f.reply = std::move(bytes);
    return f;
  };
  auto stall = Fault(p::kQuery, RequestFault::Kind::kFail);
  // Identity of the default device: build 400, 2.1, board 6.
  const std::vector<Case> cases{
      {"identity cut to 3", cut(p::kQuery, 1, 3), {0xC0, p::kQuery, 1, 0, 7}, 3, {0x90, 0x01, 0}},
      {"identity cut to 0", cut(p::kQuery, 1, 0), {0xC0, p::kQuery, 1, 0, 7}, 0, {}},
      // A cut at or past the reply's length leaves it whole, however large.
      {"identity cut at 2^31", cut(p::kQuery, 1, 0x80000000u), {0xC0, p::kQuery, 1, 0, 7}, 7,
       {0x90, 0x01, 0, 0, 2, 1, 6}},
      {"identity cut at 2^32 - 1", cut(p::kQuery, 1, 0xFFFFFFFFu), {0xC0, p::kQuery, 1, 0, 7}, 7,
       {0x90, 0x01, 0, 0, 2, 1, 6}},
      {"state replaced by 2 bytes", replace(p::kQuery, 16, {0xAB, 0xCD}),
       {0xC0, p::kQuery, 16, 0, 64}, 2, {0xAB, 0xCD}},
      {"device descriptor cut to 8", cut(p::kGetDescriptor, 0x0100, 8),
       {0x80, p::kGetDescriptor, 0x0100, 0, 18}, 8, {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64}},
      {"stalled by a fault", stall, {0xC0, p::kQuery, 1, 0, 7}, -1, {}},
  };
  for (const Case& c : cases) {
    FirmwareModel device = WithFaults({c.fault});
    std::vector<uint8_t> buffer(c.setup.Length, 0xEE);
    const int n = device.Control(c.setup, buffer.data(), c.setup.Length);
    EXPECT_EQ(n, c.expected) << c.what;
    std::vector<uint8_t> expected = c.delivered;
    // Bytes past the delivered ones must still hold the 0xEE fill. The identity cut to 3 leaves 90
    // 01 00 and then four EE; comparing just the first n bytes would miss a stray write.
    expected.resize(buffer.size(), 0xEE);
    EXPECT_EQ(buffer, expected) << c.what;
  }
}

// The device composes a reply in scratch space no larger than a control
// transfer can carry, whatever length the caller names.
TEST(RequestFault, ALengthBeyondSixteenBitsIsBoundedByWhatTheDeviceCanReturn) {
  auto fault = Fault(p::kQuery, RequestFault::Kind::kReply);
  fault.value = 4;
  fault.reply = std::vector<uint8_t>(100, 0x42);
  FirmwareModel device = WithFaults({fault});
  // Far smaller than the lengths named below, so the calls rely on the device writing no more than
  // it reports: 100 bytes, then 7. Bytes 99 and 100 mark the edge. Both lengths are beyond a
  // signed 32-bit integer, so treating them as negative would show up as a wrong count.
  std::vector<uint8_t> buffer(128, 0xEE);
  EXPECT_EQ(device.Control({0xC0, p::kQuery, 4, 0, 0xFFFF}, buffer.data(), 0xFFFFFFFFu), 100);
  EXPECT_EQ(buffer[99], 0x42);
  EXPECT_EQ(buffer[100], 0xEE);
  EXPECT_EQ(device.Control({0xC0, p::kQuery, 1, 0, 0xFFFF}, buffer.data(), 0x80000000u), 7);
}

TEST(RequestFault, ReplyDoesNotRescueARequestTheDeviceStalls) {
  auto fault = Fault(p::kUpdate, RequestFault::Kind::kReply);
  fault.reply = {1, 2, 3};
  FirmwareModel device = WithFaults({fault});
  // Index 2 needs an open swap. The device's own stall wins over the configured reply, which
  // replaces the bytes of a request that succeeded.
  EXPECT_EQ(VendorIn(device, p::kUpdate, 16, 2, 64).result, -1);  // no swap open
}

TEST(RequestFault, WindowOfCalls) {
  struct Case {
    uint32_t from_call;
    uint32_t calls;
    std::vector<int> expected;
  };
  // With calls = 0 the window has no end. {2, 1} covers call 2 alone and gives 7, -1, 7, 7, while
  // {1, 2} covers calls 1 and 2 and lets the rest through.
  const std::vector<Case> cases{{1, 0, {-1, -1, -1, -1}},
                                {2, 0, {7, -1, -1, -1}},
                                {2, 1, {7, -1, 7, 7}},
                                {1, 2, {-1, -1, 7, 7}},
                                {3, 2, {7, 7, -1, -1}}};
  for (const Case& c : cases) {
    auto fault = Fault(p::kQuery, RequestFault::Kind::kFail);
    fault.from_call = c.from_call;
    fault.calls = c.calls;
    // A new device for each case, so that the call count starts again from 1.
    FirmwareModel device = WithFaults({fault});
    EXPECT_EQ(Results(device, 4), c.expected) << "from " << c.from_call << " calls " << c.calls;
  }
}

TEST(RequestFault, CallsAreCountedPerMatchOnly) {
  auto fault = Fault(p::kQuery, RequestFault::Kind::kFail);
  fault.value = 1;
  fault.from_call = 2;
  fault.calls = 1;
  FirmwareModel device = WithFaults({fault});
  EXPECT_EQ(VendorIn(device, p::kQuery, 1, 0, 7).result, 7);   // call 1
  // Were this one counted, it would be call 2, and the next request would get through as call 3.
  EXPECT_EQ(VendorIn(device, p::kQuery, 3, 0, 32).result, 11);  // no match
  EXPECT_EQ(VendorIn(device, p::kQuery, 1, 0, 7).result, -1);  // call 2
}

// A status sequence: ready twice, then busy for good. Each fault counts the
// calls it matches; the first whose window covers the call applies.
TEST(RequestFault, FirstApplicableFaultInListOrder) {
  auto ready = Fault(p::kUpdate, RequestFault::Kind::kReply);
  ready.value = 255;
  ready.calls = 2;
  ready.reply = {2, 0, 0, 0};
  // Keeps the default window, so it matches from the first call on but stands second in the list.
  // `ready` covers calls 1 and 2; at call 3 its window is over and `busy` applies. In the reverse
  // order `ready` would never show.
  auto busy = Fault(p::kUpdate, RequestFault::Kind::kReply);
  busy.value = 255;
  busy.reply = {1, 0, 0, 0};
  FirmwareModel device = WithFaults({ready, busy});
  std::vector<uint8_t> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(VendorIn(device, p::kUpdate, 255, 0, 4).bytes[0]);
  EXPECT_EQ(statuses, (std::vector<uint8_t>{2, 2, 1, 1}));
}

TEST(RequestFault, StandardRequestsCanBeFaulted) {
  auto fault = Fault(p::kGetDescriptor, RequestFault::Kind::kFail);
  fault.value = 0x0100;
  FirmwareModel device = WithFaults({fault});
  uint8_t d[64];
  EXPECT_EQ(device.Control({0x80, 6, 0x0100, 0, 18}, d, 18), -1);
  EXPECT_EQ(device.Control({0x80, 6, 0x0200, 0, 9}, d, 9), 9);
}

}  // namespace
}  // namespace sim
