// Backends behind the platform interface: a wrapping backend standing in for
// the simulated one under the system's code, and the simulator's factory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/sim/sim_environment.h"
#include "platform/sim/simulated_bus.h"
#include "platform/strings.h"
#include "tests/platform/recording_backend.h"
#include "usb/interface_classes.h"
#include "usb/kvusb.h"

namespace platformtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::string kLegacy = platform::GuidToString(LegacyInterfaceClass);
const std::string kWinUsb = platform::GuidToString(WinUsbInterfaceClass);
const std::string kAltLegacy = platform::GuidToString(AltLegacyInterfaceClass);

// The main window's part in notifications: hands them to the USB layer and
// notes what reached it.
class Window : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage& message) override {
    if (message.Msg != platform::WM_DEVICECHANGE || message.LParam == nullptr) return;
    seen.push_back((message.WParam == platform::DBT_DEVICEARRIVAL ? "arrived " : "removed ") +
                   platform::Narrow(message.LParam->name));
    KVUSB::OnDeviceChange(message);
  }
  std::vector<std::string> seen;
};

class WrappedBackendTest : public ::testing::Test {
 protected:
  WrappedBackendTest() {
    platform::SetMessageBoxSink([](const UnicodeString&, const UnicodeString&, uint32_t) {
      return platform::IDOK;
    });
  }
  ~WrappedBackendTest() override {
    KVUSB::UnregisterDeviceNotification();
    platform::MessageQueue::Instance().Forget(&window_);
    platform::SetMessageBoxSink({});
    platform::Install(nullptr);
  }

  sim::SimEnvironment env_;  // installs the simulated backend ...
  RecordingBackend recording_{env_.backend};
  Window window_;
};

// The device check's USB part (discovery, product, open with the identity
// read) and a notification, with the recording backend installed in place
// of the simulated one: every platform call goes through it, and the
// system still runs on the simulated bus's virtual clock.
TEST_F(WrappedBackendTest, TheDeviceCheckRunsThroughARecordingBackend) {
  sim::DeviceConfig config;
  config.name = "a";
  config.firmware = {2, 0, 329};
  env_.PlugDevice(config);
  platform::Install(&recording_);  // ... and is replaced by the wrapper
  ASSERT_EQ(&platform::CurrentClock(), &env_.clock);

  // As the window does: register, then check.
  ASSERT_EQ(KVUSB::RegisterDeviceNotificationW(&window_), 0);
  std::vector<UnicodeString> paths;
  std::vector<int> kinds;
  ASSERT_EQ(KVUSB::FindDevices(&paths, kinds), 0);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_THAT(kinds, ElementsAre(kDriverKindWinUsb));
  const AnsiString path = platform::Narrow(paths[0]);
  int product = 0;
  int release = 0;
  ASSERT_EQ(KVUSB::DetermineProductID(path, product, release, kDriverKindWinUsb), 0);
  EXPECT_EQ(product, 3);
  const uint64_t before_open = env_.clock.ElapsedMs();
  {
    KVUSB device;
    device.use_winusb = kDriverKindWinUsb;
    ASSERT_EQ(device.DoOpenDevice(path), 0);
    EXPECT_EQ(device.fw_major, 2);
    EXPECT_EQ(device.fw_build, 329);
  }
  // Transfers cost virtual time, and so does a sleep of the system.
  EXPECT_GT(env_.clock.ElapsedMs(), before_open);
  const uint64_t before_sleep = env_.clock.ElapsedMs();
  platform::Sleep(15000);
  EXPECT_EQ(env_.clock.ElapsedMs(), before_sleep + 15000);

  env_.bus.Unplug("a");
  platform::ProcessMessages();
  EXPECT_THAT(window_.seen, ElementsAre("removed " + platform::Narrow(env_.bus.PathOf("a"))));

  const std::vector<std::string> calls = recording_.Calls();
  ASSERT_GE(calls.size(), 8u);
  EXPECT_THAT((std::vector<std::string>{calls.begin(), calls.begin() + 8}),
              ElementsAre("register " + kLegacy, "register " + kWinUsb,
                          "register " + kAltLegacy, "list " + kLegacy, "list " + kWinUsb,
                          "list " + kAltLegacy, "usb open " + path, "initialize"));
  EXPECT_THAT(calls, Contains(StartsWith("descriptor type=1 ")));
  EXPECT_THAT(calls, Contains(StartsWith("control 0xC0 ")));
}

// What the wrapper does not change is the inner backend's: its clock and
// its event-loop hook, pumped through the wrapper.
TEST(WrappingBackend, ForwardsTheClockAndTheEventLoopHook) {
  std::unique_ptr<platform::Backend> simulator = platform::CreateBackend();
  RecordingBackend recording(*simulator);
  EXPECT_EQ(recording.Clock(), simulator->Clock());
  EXPECT_EQ(recording.NotificationFd(), simulator->NotificationFd());
  sim::SimBus* inner_bus = sim::SimulatedBus(*simulator);
  ASSERT_NE(inner_bus, nullptr);
  EXPECT_EQ(recording.PumpDueInMs(), std::nullopt);
  inner_bus->clock().ScheduleAfter(60000, [] {});
  const std::optional<uint32_t> due = recording.PumpDueInMs();
  ASSERT_TRUE(due.has_value());
  EXPECT_GT(*due, 50000u);
  EXPECT_LE(*due, 60000u);
  // A wrapped simulator is not a simulated backend: its bus is not handed out.
  EXPECT_EQ(sim::SimulatedBus(recording), nullptr);

  sim::SimBus* bus = sim::SimulatedBus(*simulator);
  ASSERT_NE(bus, nullptr);
  platform::InstalledBackend installed(recording);
  Window window;
  ASSERT_NE(recording.Notifications().Register(&window, WinUsbInterfaceClass), nullptr);
  sim::DeviceConfig config;
  config.name = "a";
  bus->Add(config);
  bus->PlugAfter("a", 0);  // due now: runs when the loop pumps
  EXPECT_EQ(platform::MessageQueue::Instance().DispatchPending(), 0);
  recording.PumpNotifications();
  platform::MessageQueue::Instance().DispatchPending();
  EXPECT_THAT(window.seen, ElementsAre("arrived " + platform::Narrow(bus->PathOf("a"))));
  EXPECT_THAT(recording.Calls(), ElementsAre("register " + kWinUsb, "pump"));
}

// kvr7-sim's backend: a simulated bus on real time, complete on its own.
// Installing it installs its clock; uninstalling restores the system's.
TEST(SimulatorFactory, MakesARealTimeBackendThatBringsItsClock) {
  std::unique_ptr<platform::Backend> backend = platform::CreateBackend();
  ASSERT_NE(backend->Clock(), nullptr);
  EXPECT_EQ(backend->NotificationFd(), -1);
  EXPECT_EQ(backend->PumpDueInMs(), std::nullopt);  // nothing scheduled: no wake-up
  ASSERT_NE(sim::SimulatedBus(*backend), nullptr);
  platform::Clock& system_clock = platform::CurrentClock();
  {
    platform::InstalledBackend installed(*backend);
    EXPECT_EQ(&platform::Current(), backend.get());
    EXPECT_EQ(&platform::CurrentClock(), backend->Clock());
  }
  EXPECT_FALSE(platform::IsInstalled());
  EXPECT_EQ(&platform::CurrentClock(), &system_clock);

  // A simulated backend over a virtual clock has nothing for a loop to call,
  // even with events scheduled: only the UI thread moves its time.
  sim::SimEnvironment env;
  env.clock.ScheduleAfter(10, [] {});
  EXPECT_EQ(env.backend.PumpDueInMs(), std::nullopt);
  EXPECT_EQ(&platform::CurrentClock(), &env.clock);
}

// The real-time bus asks to be pumped exactly when its earliest event falls
// due: a loop that sleeps the time it names and pumps once finds the event
// run (the time is rounded up, never early), and has nothing due afterwards.
TEST(SimulatorHook, NamesWhenTheNextBusEventFallsDue) {
  std::unique_ptr<platform::Backend> backend = platform::CreateBackend();
  sim::SimBus& bus = *sim::SimulatedBus(*backend);
  std::vector<std::string> ran;
  bus.clock().ScheduleAfter(60000, [&] { ran.push_back("late"); });
  bus.clock().ScheduleAfter(25, [&] { ran.push_back("soon"); });
  int pumps = 0;
  while (std::optional<uint32_t> due = backend->PumpDueInMs()) {
    if (!ran.empty()) {
      EXPECT_GT(*due, 50000u);  // only the late one is left
      break;
    }
    ASSERT_LE(*due, 25u);
    std::this_thread::sleep_for(std::chrono::milliseconds(*due));
    backend->PumpNotifications();
    ++pumps;
  }
  EXPECT_EQ(pumps, 1);
  EXPECT_THAT(ran, ElementsAre("soon"));
}

// On virtual time the clock still tells how far its next event is, in
// virtual milliseconds, exactly.
TEST(SimulatorHook, VirtualClockTellsTheDistanceToItsNextEvent) {
  sim::SimClock clock;
  EXPECT_EQ(clock.NextDueInMs(), std::nullopt);
  clock.Schedule(250, [] {});
  clock.Schedule(900, [] {});
  EXPECT_EQ(clock.NextDueInMs(), 250u);
  clock.Advance(100);
  EXPECT_EQ(clock.NextDueInMs(), 150u);
  clock.Advance(150);
  EXPECT_EQ(clock.NextDueInMs(), 650u);
  clock.Advance(650);
  EXPECT_EQ(clock.NextDueInMs(), std::nullopt);
}

}  // namespace
}  // namespace platformtest
