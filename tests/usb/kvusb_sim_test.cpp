// The USB layer against the simulated device family, through the legacy
// driver face (and the generic face where the driver kind is the point):
// discovery, identification, the base open, vendor requests with injected
// faults, bulk writes and hot-plug notifications on the simulated bus.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/last_error.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "sim/device_config.h"
#include "usb/interface_classes.h"
#include "usb/kv_pipe_stream.h"
#include "usb/kv_requests.h"
#include "usb/kvusb.h"

namespace usbtest {
namespace {

using sim::DeviceConfig;
using sim::InterfaceClass;
using sim::RequestFault;

// Only a kReplyLen fault needs reply_len, the number of bytes the reply is cut to; the kFail cases
// leave it at 0.
RequestFault Fault(uint8_t request, uint16_t value, RequestFault::Kind kind, uint32_t reply_len = 0) {
  RequestFault fault;
  fault.request = request;
  fault.value = value;
  fault.kind = kind;
  fault.reply_len = reply_len;
  return fault;
}

// A default config is bound to the generic driver, so without this override the device would not
// be listed under LegacyInterfaceClass. The config is taken by value and returned, so a test can
// go on setting fields before it plugs the device.
DeviceConfig Legacy(DeviceConfig config = {}) {
  config.interface_class = InterfaceClass::kLegacy;
  return config;
}

// The main window's part: hands device-change messages to the USB layer.
class Window : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage& message) override {
    if (message.Msg == platform::WM_DEVICECHANGE) KVUSB::OnDeviceChange(message);
  }
  // The narrowed path and the driver kind go into one string, so a single vector comparison checks
  // content, number and order of the callbacks.
  void Arrived(const UnicodeString& path, int is_winusb) {
    log.push_back("arrived " + platform::Narrow(path) + " " + std::to_string(is_winusb));
  }
  void Removed(const UnicodeString& path) { log.push_back("removed " + platform::Narrow(path)); }
  // The path is copied into the log during the call and the pointer is not kept, so entries stay
  // readable after the device object is gone.
  void RemovedObject(KVUSB* device) {
    log.push_back("removed object " + platform::Narrow(device->device_path));
  }
  std::vector<std::string> log;
};

class KVUSBSimTest : public ::testing::Test {
 protected:
  KVUSBSimTest() {
    platform::SetMessageBoxSink([](const UnicodeString&, const UnicodeString&, uint32_t) {
      return platform::IDOK;
    });
  }
  // The callbacks, the notification and the device map setting are static state of KVUSB and would
  // outlive the test. They are undone in the destructor body, while window and env still exist.
  // Forget then drops the queue's hold on window before that member is destroyed.
  ~KVUSBSimTest() override {
    KVUSB::SetManageDeviceMap(false);
    KVUSB::ClearDeviceChangeCallbacks();
    KVUSB::UnregisterDeviceNotification();
    platform::MessageQueue::Instance().Forget(&window);
    platform::SetMessageBoxSink({});
  }

  // The one path discovery lists for the legacy class.
  UnicodeString DiscoverLegacy() {
    // A failed search is recorded with EXPECT because ASSERT cannot be used in a function that
    // returns a value. No match and several matches both give an empty path.
    std::vector<UnicodeString> list;
    EXPECT_EQ(KVUSB::FindDevices(&list, &LegacyInterfaceClass), 0);
    return list.size() == 1 ? list[0] : UnicodeString();
  }

  // Takes the trace from the bus and keeps the lines that start with the prefix; rfind with
  // position 0 tries the start of the line only. Tests call TakeTrace on its own just before the
  // step of interest, so earlier traffic stays out of the comparison.
  std::vector<std::string> TraceOf(const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : env.bus.TakeTrace()) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Declared before window and therefore destroyed after it.
  sim::SimEnvironment env;
  Window window;
};

// Discovery depends on these pairs being equal: with a differing GUID, FindDevices would look
// under a class the simulated devices are not listed under.
TEST_F(KVUSBSimTest, ServedClassesAreTheOnesTheFamilyIsFoundUnder) {
  EXPECT_EQ(LegacyInterfaceClass, sim::LegacyInterfaceClassGuid());
  EXPECT_EQ(WinUsbInterfaceClass, sim::WinUsbInterfaceClassGuid());
  EXPECT_EQ(AltLegacyInterfaceClass, sim::AltLegacyInterfaceClassGuid());
}

TEST_F(KVUSBSimTest, DiscoverIdentifyAndOpenALegacyDevice) {
  DeviceConfig config = Legacy();
  config.name = "a";
  // The product number differs from the USB id: 0x0086 is expected to come back as 6, and 0x0087
  // in the generic driver test as 7.
  config.id_product = 0x0086;
  config.bcd_device = 0x0123;
  config.firmware = {2, 2, 512};
  config.date = "05.09.2024";
  env.PlugDevice(config);

  const UnicodeString path = DiscoverLegacy();
  EXPECT_EQ(path, platform::LowerPath(env.bus.PathOf("a")));
  EXPECT_NE(path, env.bus.PathOf("a"));  // the bus reports upper-case letters

  // The short overload reports the product alone. The long one adds the release and takes the
  // driver kind last, 0 for legacy and 1 for generic.
  int product = 0;
  int release = 0;
  EXPECT_EQ(KVUSB::DetermineProductID(platform::Narrow(path), product), 0);
  EXPECT_EQ(product, 6);
  EXPECT_EQ(KVUSB::DetermineProductID(platform::Narrow(path), product, release, 0), 0);
  EXPECT_EQ(release, 0x0123);

  KVUSB usb;
  env.bus.TakeTrace();
  ASSERT_EQ(usb.DoOpenDevice(platform::Narrow(path)), 0);
  EXPECT_EQ(usb.product_id, 6);
  EXPECT_EQ(usb.device_release, 0x0123);
  EXPECT_EQ(usb.GetFWVersion(), "2.2.512");
  EXPECT_EQ(usb.GetFWDate(), "05.09.2024");
  EXPECT_EQ(usb.GetFWInfo(), config.Text());
  EXPECT_EQ(usb.GetDriverVersion(), config.driver_version.ToString());
  EXPECT_EQ(usb.GetDriverDate(), "14.02.2022");
  EXPECT_EQ(usb.driver_name, "KVR7 USB Driver");
  // The open asks for identity, date and version text, in that order. Text replies include the
  // terminator, so the 10-character date gives min(32, 11) = 11 bytes. The getters above ran
  // before the trace was taken, so the exact list also shows that they answer from stored values
  // and send no further 0xDF request.
  EXPECT_EQ(TraceOf("@ a in  0xdf"), (std::vector<std::string>{
                                   "@ a in  0xdf 0x0001 0x0000 6 -> 6",
                                   "@ a in  0xdf 0x0003 0x0000 32 -> " +
                                       std::to_string(std::min<size_t>(32, config.date.size() + 1)),
                                   "@ a in  0xdf 0x0004 0x0000 64 -> " +
                                       std::to_string(config.Text().size() + 1),
                               }));
  // The bound is inclusive: build 512 satisfies 512 but not 513.
  EXPECT_TRUE(usb.FW_IsAtLeast(2, 2, 512));
  EXPECT_FALSE(usb.FW_IsAtLeast(2, 2, 513));

  uint8_t major = 0, minor = 0, board = 0;
  uint32_t build = 0;
  ASSERT_EQ(usb.GetFWVersionNumbers(&major, &minor, &build, &board), 0);
  EXPECT_EQ(board, config.board_revision);
  char text[64];
  ASSERT_EQ(usb.GetFWVersionString(text), 0);
  EXPECT_EQ(std::string(text), config.Text());
  // Starts above 0xFFFF, so a call that returned 0 without storing a frame number would fail the
  // range check below.
  uint32_t frame = 0xFFFFFFFF;
  EXPECT_EQ(usb.GetCurrentFrameNumberDev(frame), 0);
  EXPECT_LE(frame, 0xFFFFu);
  EXPECT_EQ(usb.SetUsbInterface(0, 0), 0);
}

TEST_F(KVUSBSimTest, PathsThatNameNoDevice) {
  const struct {
    unsigned driver_kind;
    // The product left behind on failure depends on the driver kind: -1 for legacy, 0 for generic.
    int product;
  } cases[] = {{0, -1}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver_kind);
    int product = 99;
    // 99 is a marker: a failed lookup overwrites the product but must leave the release as it was.
    int release = 99;
    EXPECT_EQ(KVUSB::DetermineProductID("/sim/usb/port-9", product, release, c.driver_kind), -106);
    EXPECT_EQ(product, c.product);
    EXPECT_EQ(release, 99);
  }
  KVUSB usb;
  usb.use_winusb = 1;
  EXPECT_EQ(usb.DoOpenDevice("/sim/usb/port-9"), -132);
  EXPECT_FALSE(usb.IsDriverOpen());
}

TEST_F(KVUSBSimTest, GenericDriverKindReachesTheSameDevice) {
  DeviceConfig config;  // bound to the generic driver
  config.name = "w";
  config.id_product = 0x0087;
  env.PlugDevice(config);
  std::vector<UnicodeString> legacy;
  std::vector<UnicodeString> generic;
  ASSERT_EQ(KVUSB::FindDevices(&legacy, &LegacyInterfaceClass), 0);
  ASSERT_EQ(KVUSB::FindDevices(&generic, &WinUsbInterfaceClass), 0);
  EXPECT_TRUE(legacy.empty());
  ASSERT_EQ(generic.size(), 1u);

  int product = 0;
  int release = 0;
  EXPECT_EQ(KVUSB::DetermineProductID(platform::Narrow(generic[0]), product, release, 1), 0);
  EXPECT_EQ(product, 7);

  KVUSB usb;
  // Selects the driver kind and has to be set before DoOpenDevice, which takes only the path.
  usb.use_winusb = 1;
  ASSERT_EQ(usb.DoOpenDevice(platform::Narrow(generic[0])), 0);
  EXPECT_NE(usb.winusb, nullptr);
  EXPECT_EQ(usb.GetDriverVersion(), "4.0.19041");
  EXPECT_EQ(usb.GetFWVersion(), config.firmware.ToString());
  uint32_t frame = 0;
  EXPECT_EQ(usb.GetCurrentFrameNumber(frame), -106);  // no generic counterpart: closes
  EXPECT_FALSE(usb.IsDriverOpen());
  EXPECT_EQ(usb.winusb, nullptr);
}

TEST_F(KVUSBSimTest, InjectedRequestFaultsDuringTheOpen) {
  // Each fault fails the open with the driver closed; a cut identity reply
  // fails like a stalled one and never becomes version numbers.
  const struct {
    const char* name;
    RequestFault fault;
    // The identity is read before the date, so a stalled date leaves 2.2.512 already stored. A
    // stalled identity, or one cut to 5 of its 6 bytes, leaves 0.0.0.
    const char* version_after;
  } cases[] = {
      {"identity stalls", Fault(0xDF, 1, RequestFault::Kind::kFail), "0.0.0"},
      {"date stalls", Fault(0xDF, 3, RequestFault::Kind::kFail), "2.2.512"},
      {"identity short", Fault(0xDF, 1, RequestFault::Kind::kReplyLen, 5), "0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own environment, so neither the device nor the fault of one case carries
    // over and discovery finds exactly one path.
    sim::SimEnvironment local;
    platform::SetMessageBoxSink([](const UnicodeString&, const UnicodeString&, uint32_t) { return 1; });
    DeviceConfig config = Legacy();
    config.firmware = {2, 2, 512};
    config.faults = {c.fault};
    sim::FirmwareModel& model = local.PlugDevice(config);
    std::vector<UnicodeString> list;
    ASSERT_EQ(KVUSB::FindDevices(&list, &LegacyInterfaceClass), 0);
    ASSERT_EQ(list.size(), 1u);
    KVUSB usb;
    EXPECT_EQ(usb.DoOpenDevice(platform::Narrow(list[0])), -123);
    EXPECT_FALSE(usb.IsDriverOpen());
    // Nothing more reaches the device.
    const uint64_t before = model.state().RequestCount(0xDF);
    EXPECT_EQ(usb.InVendorRequest(0xDF, 1, 0), -200);
    // The unchanged count shows that -200 comes from the host side, without a request going out on
    // the closed driver.
    EXPECT_EQ(model.state().RequestCount(0xDF), before);
    EXPECT_EQ(usb.GetFWVersion(), c.version_after);
  }
}

TEST_F(KVUSBSimTest, ImageBodyGoesOutOnPipeOneInChunks) {
  DeviceConfig config = Legacy();
  config.name = "a";
  env.PlugDevice(config);
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDevice(platform::Narrow(DiscoverLegacy())), 0);
  // The pipe is given by index, not endpoint address; the trace shows it as endpoint 0x02. With
  // chunks of 8192, 20000 bytes split into 8192 + 8192 + 3616.
  KVUSB_PipeOutStream out{&usb, kvreq::kImageBodyPipe, 8192, false};
  std::vector<uint8_t> body(20000, 0x11);
  env.bus.TakeTrace();
  uint32_t sent = 0;
  EXPECT_EQ(out.WriteBulk(body.data(), 20000, &sent), 0);
  EXPECT_EQ(sent, 20000u);
  EXPECT_EQ(TraceOf("@ a bulk"), (std::vector<std::string>{"@ a bulk 0x02 8192 -> 8192",
                                                           "@ a bulk 0x02 8192 -> 8192",
                                                           "@ a bulk 0x02 3616 -> 3616"}));
}

TEST_F(KVUSBSimTest, BulkWriteProgressFollowsTheBytesThePipeTook) {
  // Whole chunks; a pipe that takes 3000 bytes per write; one that stalls
  // after 10000 bytes (its empty writes report nothing).
  const struct {
    const char* what;
    uint32_t accept;
    uint32_t stall_after;
    // Running totals, not sizes of single writes. With 3000 accepted per write there is no report
    // at 8192: each write starts where the last one ended and is not held to the old chunk
    // boundary. In the stall case the second chunk gets 1808 bytes through, which makes 10000.
    std::vector<uint32_t> reports;
  } cases[] = {
      {"whole chunks", 0, 0, {8192, 16384, 20000}},
      {"3000 bytes per write", 3000, 0, {3000, 6000, 9000, 12000, 15000, 18000, 20000}},
      {"stall after 10000", 0, 10000, {8192, 10000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimEnvironment local;
    DeviceConfig config = Legacy();
    // A 0 in the table means "keep the config's default", so this table cannot express a pipe that
    // stalls from the first byte; the tick wrap test sets that directly.
    if (c.accept != 0) config.bulk_accept = c.accept;
    if (c.stall_after != 0) config.bulk_stall_after = c.stall_after;
    local.PlugDevice(config);
    std::vector<UnicodeString> list;
    ASSERT_EQ(KVUSB::FindDevices(&list, &LegacyInterfaceClass), 0);
    KVUSB usb;
    ASSERT_EQ(usb.DoOpenDevice(platform::Narrow(list.at(0))), 0);
    KVUSB_PipeOutStream out{&usb, 1, 8192, false};
    std::vector<uint8_t> body(20000);
    std::vector<uint32_t> reports;
    uint32_t sent = 0;
    // The result is not compared here because the stall case ends in an error while the others
    // complete.
    out.WriteBulk(body.data(), 20000, &sent, [&](uint32_t written) { reports.push_back(written); });
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(sent, c.reports.back());
  }
}

TEST_F(KVUSBSimTest, StalledBulkPipeIsGivenUpAfterItsInactivityTime) {
  DeviceConfig config = Legacy();
  config.bulk_stall_after = 10000;
  env.PlugDevice(config);
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDevice(platform::Narrow(DiscoverLegacy())), 0);
  KVUSB_PipeOutStream out{&usb, 1, 8192, false};
  std::vector<uint8_t> body(20000);
  uint32_t sent = 0;
  // Taken after the open, so only the write itself is measured, on the simulated clock.
  const uint64_t start = env.clock.ElapsedMs();
  EXPECT_EQ(out.WriteBulk(body.data(), 20000, &sent), -133);
  EXPECT_EQ(sent, 10000u);
  const uint64_t spent = env.clock.ElapsedMs() - start;
  EXPECT_GE(spent, 1000u);
  EXPECT_LT(spent, 1100u);
}

TEST_F(KVUSBSimTest, DeadlineAcrossTheTickWrapAroundOnTheVirtualClock) {
  sim::SimEnvironment local;
  // The tick counter starts 300 ms short of its 32-bit maximum, so a deadline of 1000 ms lies
  // beyond the wrap: counted from the start tick it would be tick 699, numerically below the
  // current one. It is set before the device is plugged and opened, so the whole run uses this
  // clock.
  local.clock.SetStartTick(0xFFFFFFFFu - 300);
  platform::SetMessageBoxSink([](const UnicodeString&, const UnicodeString&, uint32_t) { return 1; });
  DeviceConfig config = Legacy();
  // Here 0 is a real limit: the pipe takes no byte at all.
  config.bulk_stall_after = 0;
  local.PlugDevice(config);
  std::vector<UnicodeString> list;
  ASSERT_EQ(KVUSB::FindDevices(&list, &LegacyInterfaceClass), 0);
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDevice(platform::Narrow(list.at(0))), 0);
  KVUSB_PipeOutStream out{&usb, 1, 8192, false};
  std::vector<uint8_t> body(100);
  // Starts at 7 to show that WriteBulk stores 0 itself when nothing was sent.
  uint32_t sent = 7;
  const uint64_t start = local.clock.ElapsedMs();
  EXPECT_EQ(out.WriteBulk(body.data(), 100, &sent), -133);
  EXPECT_EQ(sent, 0u);
  const uint64_t spent = local.clock.ElapsedMs() - start;
  EXPECT_GE(spent, 1000u);  // neither given up at once at the wrap...
  EXPECT_LT(spent, 1100u);  // ...nor run on past the deadline
}

TEST_F(KVUSBSimTest, InStreamPicksUpTheDevicesCounterPattern) {
  sim::FirmwareModel& model = env.PlugDevice(Legacy());
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDevice(platform::Narrow(DiscoverLegacy())), 0);
  KVUSB_PipeStream in{&usb, 0, 64, 4096, false};  // pipe 0: bulk IN 0x81

  ASSERT_EQ(in.Start(), 0);
  model.ProduceIn(300);
  EXPECT_EQ(in.CurrentDataCount(), 300);
  EXPECT_EQ(in.BufferOverflow(), 0);
  std::vector<uint8_t> got(500);
  uint32_t received = 0;
  // Asking for 500 with 300 available returns the 300 and succeeds.
  ASSERT_EQ(in.Read(got.data(), 500, &received), 0);
  ASSERT_EQ(received, 300u);
  // Each byte is its stream position modulo 251. As 251 is no power of two, data lost or repeated
  // in blocks of 64 or 256 would break the pattern, and 300 bytes run past its first wrap.
  for (uint32_t i = 0; i < received; ++i) ASSERT_EQ(got[i], i % 251) << i;
  EXPECT_EQ(in.StopPending(), 1);
  EXPECT_FALSE(in.streaming);
  // A Stop after the stream has already ended still succeeds.
  EXPECT_EQ(in.Stop(true), 0);

  // Chunked reads, and the drain form that keeps 10 of 100 bytes.
  model.ProduceIn(200);
  // Takes 100 bytes off the pipe and stores the first 10. Those are positions 300 to 309, so
  // got[0] is 300 % 251 = 49. The next read starts at 400 (149), not at 310 (59), which proves
  // that the other 90 were consumed.
  ASSERT_EQ(in.ReadBulk(got.data(), 10, 100, &received, 1000), 0);
  EXPECT_EQ(received, 10u);
  EXPECT_EQ(got[0], 300 % 251);
  ASSERT_EQ(in.ReadBulk(got.data(), 100, &received, 1000), 0);
  EXPECT_EQ(received, 100u);
  EXPECT_EQ(got[0], 400 % 251);
  EXPECT_EQ(model.state().in_stream_position, 500u);
}

TEST_F(KVUSBSimTest, HotPlugReachesTheCallbacksWithLowerCasePaths) {
  DeviceConfig config = Legacy();
  config.name = "a";
  // Add makes the device known without plugging it in, so the arrival happens only at Plug, after
  // the window and the callbacks are registered.
  env.bus.Add(config);
  KVUSB::SetManageDeviceMap(true);
  ASSERT_EQ(KVUSB::RegisterDeviceNotificationW(&window), 0);
  KVUSB::SetDeviceChangeCallbacks(Bind(&window, &Window::Arrived), Bind(&window, &Window::Removed));
  // This overload takes a removal callback for the device object. It adds to the path callback set
  // before rather than replacing it: a removal logs the object first, then the path, while an
  // arrival is still logged once.
  KVUSB::SetDeviceChangeCallbacks(Bind(&window, &Window::Arrived),
                                  Bind(&window, &Window::RemovedObject));

  env.bus.Plug("a");
  // Notifications wait in the message queue; without this call the window receives nothing and the
  // log stays empty.
  env.DispatchMessages();
  const std::string path = platform::Narrow(platform::LowerPath(env.bus.PathOf("a")));
  EXPECT_EQ(window.log, (std::vector<std::string>{"arrived " + path + " 0"}));

  KVUSB usb;
  // The object has to be open when the device is unplugged; that is what gives the object callback
  // something to report and sets removal_seen.
  ASSERT_EQ(usb.DoOpenDevice(path), 0);
  window.log.clear();
  env.bus.Unplug("a");
  env.DispatchMessages();
  EXPECT_TRUE(usb.removal_seen);
  EXPECT_EQ(window.log, (std::vector<std::string>{"removed object " + path, "removed " + path}));
}

TEST_F(KVUSBSimTest, ReconnectionHandshakeAcrossARestart) {
  DeviceConfig config = Legacy();
  config.name = "a";
  env.PlugDevice(config);
  KVUSB::SetManageDeviceMap(true);
  ASSERT_EQ(KVUSB::RegisterDeviceNotificationW(&window), 0);
  KVUSB::SetDeviceChangeCallbacks(Bind(&window, &Window::Arrived), Bind(&window, &Window::Removed));

  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDevice(platform::Narrow(DiscoverLegacy())), 0);
  // Comes before the restart request, so the object is already waiting when the removal arrives.
  // The close that follows ends the driver connection, but the object must stay alive to record
  // removal and arrival.
  usb.prepare_for_reconnection();
  usb.OutVendorRequest(kvreq::kControl, kvreq::kControlRestart, kvreq::kRestartFirmwareIndex);
  usb.DoCloseDriver();

  // Pump in short sleeps as the update engine's waits do.
  for (int i = 0; i < 50 && !usb.arrival_seen; ++i) {
    // At most 50 rounds of 100 ms, 5 seconds in all. A device that never returns ends the loop and
    // fails the arrival_seen check instead of hanging the test.
    platform::Sleep(100);
    env.DispatchMessages();
  }
  EXPECT_TRUE(usb.removal_seen);
  EXPECT_TRUE(usb.arrival_seen);
  EXPECT_FALSE(usb.reconnection_pending);
  EXPECT_TRUE(window.log.empty());  // no callback while the object waited
  // No path is passed, so the object reopens from what it kept of the first open.
  EXPECT_EQ(usb.ReOpenDevice(), 0);
}

TEST_F(KVUSBSimTest, FailedRegistrationLeavesTheLastErrorForTheCaller) {
  env.backend.FailRegistrations(1, platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(KVUSB::RegisterDeviceNotificationW(&window), -106);
  // Read straight after the failing call, since a later platform call could replace the last
  // error.
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(KVUSB::NotificationHandle[0], nullptr);
}

}  // namespace
}  // namespace usbtest
