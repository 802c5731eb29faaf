// The simulated bus on virtual time: plugging, listing, notifications
// through the platform message queue, re-enumeration after restart
// requests, and the cost of transfers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "device_test_util.h"
#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/message_queue.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "sim/device_protocol.h"

namespace sim {
namespace {

namespace p = protocol;
using testing::VendorIn;
using testing::VendorOut;

// One dispatched message, copied out so that it can be checked after the queue is done with it.
// at_ms is the virtual time of the dispatch, which can be later than the moment the event itself
// happened.
struct Received {
  uintptr_t event;
  platform::Guid guid;
  UnicodeString name;
  uint64_t at_ms;
};

// Keeps the messages in the order of their dispatch. It holds a reference to the clock, so the
// clock must outlive it, and its destructor has the queue forget it so that no later dispatch
// reaches a dead object.
class RecordingTarget : public platform::MessageTarget {
 public:
  explicit RecordingTarget(SimClock& clock) : clock_(clock) {}
  ~RecordingTarget() override { platform::MessageQueue::Instance().Forget(this); }
  // A failed ASSERT returns from this method alone: the message is then not recorded, and the test
  // goes on and fails on its count as well.
  void Dispatch(platform::TMessage& message) override {
    ASSERT_EQ(message.Msg, platform::WM_DEVICECHANGE);
    ASSERT_NE(message.LParam, nullptr);
    EXPECT_EQ(message.LParam->devicetype, platform::DBT_DEVTYP_DEVICEINTERFACE);
    received.push_back({message.WParam, message.LParam->classguid, message.LParam->name,
                        clock_.ElapsedMs()});
  }
  std::vector<Received> received;

 private:
  SimClock& clock_;
};

// The target is registered for the WinUSB class alone, so a device of another class can come and
// go without leaving anything in received.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = env_.backend.Notifications().Register(&target_, WinUsbInterfaceClassGuid());
    ASSERT_NE(handle_, nullptr);
  }
  // Pumps like the UI thread: advance in slices, dispatch after each.
  void Idle(uint64_t ms) {
    // Time moves in whole slices, so a wait that is no multiple of 10 is rounded up: Idle(2000)
    // makes 200 slices, Idle(5) would make one of 10 ms.
    for (uint64_t t = 0; t < ms; t += 10) {
      env_.clock.Advance(10);
      env_.DispatchMessages();
    }
  }

  // Must stay the first member: target_ is built from its clock, and members die in reverse order,
  // so the target is gone before the environment is.
  SimEnvironment env_;
  RecordingTarget target_{env_.clock};
  platform::NotificationHandle handle_ = nullptr;
};

TEST_F(BusTest, EnvironmentInstallsBackendAndClock) {
  EXPECT_TRUE(platform::IsInstalled());
  EXPECT_EQ(&platform::Current(), &env_.backend);
  EXPECT_EQ(&platform::CurrentClock(), &env_.clock);
}

TEST_F(BusTest, PlugAndUnplugPostNotificationsOfTheDevicesClass) {
  DeviceConfig legacy;
  legacy.interface_class = InterfaceClass::kLegacy;
  env_.PlugDevice(legacy);  // "a": class not registered by the target
  // Devices are named in the order they are defined, so the legacy one took "a" and this one
  // becomes "b".
  FirmwareModel& b = env_.PlugDevice();
  EXPECT_EQ(b.name(), "b");
  // Two devices were plugged but one message is waiting, because the legacy arrival matched no
  // registration.
  EXPECT_EQ(env_.DispatchMessages(), 1);
  ASSERT_EQ(target_.received.size(), 1u);
  EXPECT_EQ(target_.received[0].event, platform::DBT_DEVICEARRIVAL);
  EXPECT_EQ(target_.received[0].guid, WinUsbInterfaceClassGuid());
  EXPECT_EQ(target_.received[0].name, env_.bus.PathOf("b"));
  env_.bus.Unplug("b");
  env_.DispatchMessages();
  ASSERT_EQ(target_.received.size(), 2u);
  EXPECT_EQ(target_.received[1].event, platform::DBT_DEVICEREMOVECOMPLETE);
  EXPECT_TRUE(env_.backend.Notifications().Unregister(handle_));
  // A handle is good for one Unregister; the second call on it reports failure.
  EXPECT_FALSE(env_.backend.Notifications().Unregister(handle_));
  // The device arrives again, but with the registration gone nothing is posted.
  env_.bus.Plug("b");
  EXPECT_EQ(env_.DispatchMessages(), 0);
}

TEST_F(BusTest, ListingByClassInBusOrderWithUpperCasePaths) {
  DeviceConfig legacy;
  // This device will be "b", between two WinUSB devices, so the WinUSB listing has to step over it
  // and still keep the order "a", "c".
  legacy.interface_class = InterfaceClass::kLegacy;
  legacy.port = "2-4";
  env_.PlugDevice();
  env_.PlugDevice(legacy);
  env_.PlugDevice();
  env_.bus.Add(DeviceConfig{});  // defined, not plugged
  // The entry put in beforehand shows that ListInterfaces appends to the vector and does not clear
  // it. A caller that wants a fresh list must pass an empty one.
  std::vector<UnicodeString> winusb{u"kept"};
  ASSERT_TRUE(env_.backend.Listing().ListInterfaces(WinUsbInterfaceClassGuid(), &winusb));
  EXPECT_EQ(winusb, (std::vector<UnicodeString>{u"kept", env_.bus.PathOf("a"), env_.bus.PathOf("c")}));
  std::vector<UnicodeString> legacy_paths;
  ASSERT_TRUE(env_.backend.Listing().ListInterfaces(LegacyInterfaceClassGuid(), &legacy_paths));
  ASSERT_EQ(legacy_paths.size(), 1u);
  EXPECT_EQ(platform::Narrow(legacy_paths[0]), "/Sim/USB/Port-2-4");
  // The listed path contains upper-case letters, so code that compares it with a lowered path must
  // lower both sides.
  EXPECT_NE(platform::LowerPath(legacy_paths[0]), legacy_paths[0]);
  std::vector<UnicodeString> alt;
  // A class without devices is a successful call with an empty list, not a failure.
  ASSERT_TRUE(env_.backend.Listing().ListInterfaces(AltLegacyInterfaceClassGuid(), &alt));
  EXPECT_TRUE(alt.empty());
}

TEST_F(BusTest, RestartRequestLeavesAndReturnsOnVirtualTime) {
  FirmwareModel& a = env_.PlugDevice();
  env_.DispatchMessages();
  target_.received.clear();
  // TakeTrace hands out the lines and empties the trace. Dropping those of the plugging here lets
  // the last comparison name the restart alone.
  env_.bus.TakeTrace();
  const uint64_t start = env_.clock.ElapsedMs();
  VendorOut(a, p::kControl, 3, 2);  // restart into the loader: costs 1 ms
  // The request returns after its 1 ms with the device still there; leaving and returning are
  // events that later advances of the clock set off.
  EXPECT_EQ(env_.clock.ElapsedMs(), start + 1);
  Idle(2000);
  ASSERT_EQ(target_.received.size(), 2u);
  EXPECT_EQ(target_.received[0].event, platform::DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(target_.received[1].event, platform::DBT_DEVICEARRIVAL);
  EXPECT_EQ(target_.received[1].name, target_.received[0].name);  // same port, same path
  // Dispatched at the end of the 10 ms slice in which the event fell due.
  EXPECT_EQ(target_.received[0].at_ms, 301u);
  // The request moved the clock to 1, so the slices end at 11, 21 and so on up to 301 and 1801.
  // The leave therefore fell due after 291 and by 301, and the return after 1791 and by 1801.
  EXPECT_EQ(target_.received[1].at_ms, 1801u);
  EXPECT_EQ(env_.bus.TakeTrace(), (std::vector<std::string>{"@ a out 0xe2 0x0003 0x0002 0 -> ok",
                                                            "@ a leave", "@ a return"}));
  // The reference from PlugDevice is still good after the restart: the same model leaves and
  // returns, now running the other program.
  EXPECT_EQ(a.state().program_state, ProgramState::kLoader);
}

TEST_F(BusTest, LeaveAndReturnTimesAreConfigurable) {
  DeviceConfig config;
  config.leave_ms = 50;
  config.return_ms = 100;
  FirmwareModel& a = env_.PlugDevice(config);
  // The leave time counts from the start of the request, not from its end: the clock reads 1 after
  // the transfer and 49 after the next advance, and the device goes at 50.
  VendorIn(a, p::kUpdate, 16, 3, 64);  // at t=0; the transfer itself costs 1 ms
  env_.clock.Advance(48);
  EXPECT_TRUE(env_.bus.IsPlugged("a"));
  env_.clock.Advance(1);
  EXPECT_FALSE(env_.bus.IsPlugged("a"));
  // The return time counts from the leave, not from the request: 50 + 100 = 150, so the device is
  // still away at 149 and back at 150.
  env_.clock.Advance(99);
  EXPECT_FALSE(env_.bus.IsPlugged("a"));
  env_.clock.Advance(1);
  EXPECT_TRUE(env_.bus.IsPlugged("a"));
}

TEST_F(BusTest, NeverLeavesAndNeverReturns) {
  DeviceConfig stays;
  stays.never_leaves = true;
  DeviceConfig gone;
  gone.never_returns = true;
  FirmwareModel& a = env_.PlugDevice(stays);
  FirmwareModel& b = env_.PlugDevice(gone);
  VendorIn(a, p::kUpdate, 16, 3, 64);
  VendorIn(b, p::kUpdate, 16, 3, 64);
  // Far longer than either restart could take, so what holds now is final.
  env_.clock.Advance(20000);
  EXPECT_TRUE(env_.bus.IsPlugged("a"));
  EXPECT_FALSE(env_.bus.IsPlugged("b"));
  // A device that never returns leaves no event behind, and neither does one that never leaves. An
  // event still waiting here would mean that a leave or return was scheduled after all.
  EXPECT_EQ(env_.clock.PendingEvents(), 0u);
}

TEST_F(BusTest, ReturnsAsAnotherClass) {
  DeviceConfig config;
  // The function changes the device's configuration for its return, so the device leaves under its
  // old class and arrives under the new one.
  config.returns_as = [](DeviceConfig& c) { c.interface_class = InterfaceClass::kLegacy; };
  FirmwareModel& a = env_.PlugDevice(config);
  env_.DispatchMessages();
  target_.received.clear();
  VendorOut(a, p::kControl, 3, 3);
  Idle(2000);
  // The removal goes to the WinUSB registration, the arrival is of the legacy class.
  ASSERT_EQ(target_.received.size(), 1u);
  EXPECT_EQ(target_.received[0].event, platform::DBT_DEVICEREMOVECOMPLETE);
  std::vector<UnicodeString> legacy;
  env_.backend.Listing().ListInterfaces(LegacyInterfaceClassGuid(), &legacy);
  // The missing arrival message does not mean the device is missing: it is plugged again and
  // listed under the legacy class.
  EXPECT_EQ(legacy.size(), 1u);
}

// The bus keeps each device's path from its last return: one that comes
// back on another port is listed, opened and reported under the new path.
TEST_F(BusTest, ReturnsOnAnotherPortUnderItsNewPath) {
  DeviceConfig config;
  config.returns_as = [](DeviceConfig& c) { c.port = "3-9"; };
  FirmwareModel& a = env_.PlugDevice(config);
  // Taken before the restart, because PathOf gives the new path once the device has returned.
  const UnicodeString old_path = env_.bus.PathOf("a");
  env_.DispatchMessages();
  target_.received.clear();
  VendorOut(a, p::kControl, 3, 3);
  Idle(2000);
  EXPECT_EQ(platform::Narrow(env_.bus.PathOf("a")), "/Sim/USB/Port-3-9");
  ASSERT_EQ(target_.received.size(), 2u);
  // The removal still names the path the device had when it left; the arrival after it names the
  // new one.
  EXPECT_EQ(target_.received[0].name, old_path);
  EXPECT_EQ(target_.received[1].name, env_.bus.PathOf("a"));
  std::vector<UnicodeString> paths;
  env_.backend.Listing().ListInterfaces(WinUsbInterfaceClassGuid(), &paths);
  EXPECT_EQ(paths, std::vector<UnicodeString>{env_.bus.PathOf("a")});
  // The lookup ignores case: the path is given here in lower case, while the bus itself spells it
  // with capitals.
  EXPECT_EQ(env_.bus.NameOfPath(u"/sim/usb/port-3-9"), "a");
  EXPECT_FALSE(env_.bus.NameOfPath(old_path).has_value());
  EXPECT_NE(env_.backend.Usb().Open(u"/sim/usb/port-3-9"), nullptr);
}

TEST_F(BusTest, ManualUnplugCancelsAPendingReturn) {
  FirmwareModel& a = env_.PlugDevice();
  VendorOut(a, p::kControl, 3, 3);
  // 400 ms lies between the default leave, at about 300, and the default return, at about 1800, so
  // the device is away with its return still pending.
  env_.clock.Advance(400);
  EXPECT_FALSE(env_.bus.IsPlugged("a"));
  // Unplugging a device that is already away still matters: it drops the pending return, which
  // would otherwise fall inside the next 5000 ms.
  env_.bus.Unplug("a");
  env_.clock.Advance(5000);
  EXPECT_FALSE(env_.bus.IsPlugged("a"));
  // The cancelled return does not block the device for good; a new plug can be scheduled and takes
  // place.
  env_.bus.PlugAfter("a", 100);
  env_.clock.Advance(100);
  EXPECT_TRUE(env_.bus.IsPlugged("a"));
}

TEST_F(BusTest, PlugOfAPluggedDeviceKeepsItsRestart) {
  FirmwareModel& a = env_.PlugDevice();
  VendorOut(a, p::kControl, 3, 2);
  // The device is still plugged, as its leave is yet to come. Plugging it again must not start a
  // new session that would lose the pending restart.
  env_.bus.Plug("a");
  env_.clock.Advance(2000);
  EXPECT_EQ(env_.bus.TakeTrace().back(), "@ a return");
  EXPECT_EQ(a.state().program_state, ProgramState::kLoader);
}

TEST_F(BusTest, ScheduledPlugHappensInsideALaterSleep) {
  env_.bus.Add(DeviceConfig{});
  // Both delays count from the moment of the call, here time 0, and not from each other: the plug
  // happens at 250 and the unplug at 400.
  env_.bus.PlugAfter("a", 250);
  env_.bus.UnplugAfter("a", 400);
  // Sleep goes to the installed simulated clock, so the test takes no real time, and events that
  // fall due run inside the sleep.
  platform::Sleep(249);
  EXPECT_FALSE(env_.bus.IsPlugged("a"));
  platform::Sleep(1);
  EXPECT_TRUE(env_.bus.IsPlugged("a"));
  platform::Sleep(150);
  EXPECT_FALSE(env_.bus.IsPlugged("a"));
  // Nothing was dispatched during the sleeps, so the arrival and the removal were both kept in the
  // queue until now.
  EXPECT_EQ(env_.DispatchMessages(), 2);
}

TEST_F(BusTest, RegistrationFailuresAsConfigured) {
  RecordingTarget other(env_.clock);
  // The first number is how many registrations fail, the second the error code they leave. The
  // next Register returns null with error 5 and the one after it succeeds.
  env_.backend.FailRegistrations(1, 5);
  EXPECT_EQ(env_.backend.Notifications().Register(&other, LegacyInterfaceClassGuid()), nullptr);
  EXPECT_EQ(platform::GetLastError(), 5u);
  EXPECT_NE(env_.backend.Notifications().Register(&other, LegacyInterfaceClassGuid()), nullptr);
}

TEST(SimClock, VirtualTimeMovesOnlyOnTheOwnerThread) {
  SimClock clock;
  // 256 ms before the 32-bit tick counter wraps.
  clock.SetStartTick(0xFFFFFF00u);
  EXPECT_EQ(clock.GetTickCount(), 0xFFFFFF00u);
  // Sleeps 261 ms: 256 bring the counter to zero and 5 more are counted from there. ElapsedMs is
  // 64 bits wide and does not wrap, so it reads 261.
  clock.Sleep(0x100 + 5);
  EXPECT_EQ(clock.GetTickCount(), 5u);  // wrapped
  std::thread other([&] {
    // Neither call has any effect on a thread that does not own the clock. Without this rule,
    // worker threads would make the virtual times of a test depend on scheduling.
    clock.Charge(1000);
    clock.Advance(1000);
  });
  other.join();
  EXPECT_EQ(clock.ElapsedMs(), 261u);
  clock.Charge(2);
  EXPECT_EQ(clock.ElapsedMs(), 263u);
}

TEST(SimClock, EventsRunInTimeOrderAtTheirTime) {
  SimClock clock;
  std::vector<std::pair<int, uint64_t>> ran;
  // The events are entered out of order on purpose. They run by time, and two with the same time
  // run in the order they were scheduled, hence 1 before 2.
  clock.Schedule(30, [&] { ran.emplace_back(3, clock.ElapsedMs()); });
  clock.Schedule(10, [&] { ran.emplace_back(1, clock.ElapsedMs()); });
  clock.Schedule(10, [&] { ran.emplace_back(2, clock.ElapsedMs()); });
  clock.Schedule(100, [&] { ran.emplace_back(4, clock.ElapsedMs()); });
  clock.Advance(50);
  // During a single Advance(50) each event sees the clock at its own time, 10 or 30, and not at
  // the end of the advance.
  EXPECT_EQ(ran, (std::vector<std::pair<int, uint64_t>>{{1, 10}, {2, 10}, {3, 30}}));
  EXPECT_EQ(clock.ElapsedMs(), 50u);
  EXPECT_EQ(clock.PendingEvents(), 1u);
}

TEST(SimClock, RealTimeModeFollowsTheSystemClock) {
  SimClock clock(SimClock::RealTime);
  bool ran = false;
  clock.ScheduleAfter(5, [&] { ran = true; });
  clock.Sleep(10);
  EXPECT_TRUE(ran);
  // A lower bound only, since a real sleep can take longer than asked.
  EXPECT_GE(clock.ElapsedMs(), 10u);
}

}  // namespace
}  // namespace sim
