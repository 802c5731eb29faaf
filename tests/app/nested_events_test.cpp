// Notifications and calls handled where the system lets messages through in
// the middle of its own work: a nested device check inside a check, the
// removal of the running device's object inside an update, and commands
// reaching the core from inside an update's waits.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "core_fixture.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "update/kvr7_fw_update_device.h"
#include "usb/kvusb.h"

using ::testing::ElementsAre;
using ::testing::SizeIs;

namespace {

using namespace text;

class NestedEventsTest : public CoreTest {
 protected:
  ~NestedEventsTest() override { platform::MessageQueue::Instance().SetPumpHook({}); }

  // Runs `action` once, on the `nth` time the system lets messages through
  // (the pump hook runs first in every ProcessMessages).
  void OnNthProcessMessages(int nth, std::function<void()> action) {
    auto calls = std::make_shared<int>(0);
    platform::MessageQueue::Instance().SetPumpHook([=] {
      if (++*calls == nth) action();
    });
  }

  // The one open device object is the window's, under `name`'s path.
  void ExpectOnlyTheWindowsDevice(const std::string& name) {
    ASSERT_TRUE(HasDevice());
    ASSERT_THAT(KVUSB::device_map, SizeIs(1));
    EXPECT_EQ(KVUSB::device_map.begin()->second, static_cast<KVUSB*>(core_->Device()));
    EXPECT_EQ(core_->Device()->device_path,
              platform::LowerPath(env_->bus.PathOf(name)));
  }
};

TEST_F(NestedEventsTest, TwoNotificationsInOneBurstLeaveOneDevice) {
  Plug("a");
  Start();
  ASSERT_TRUE(HasDevice());
  // Removal of a, then arrival of b: the removal's check lets messages
  // through and runs the arrival's check inside; that one connects b.
  env_->bus.Add(Device("b"));
  env_->bus.Unplug("a");
  env_->bus.Plug("b");
  DeliverMessages();
  // The nested check's lines, then the outer check's own below them.
  EXPECT_THAT(Log(), ElementsAre(kOneDevice, kConnected, Version("2.1.400"), kSuitable,
                                 kOneDevice, kConnected, Version("2.1.400"), kSuitable));
  EXPECT_TRUE(ButtonEnabled());
  ExpectOnlyTheWindowsDevice("b");
}

TEST_F(NestedEventsTest, NestedCheckAfterTheSearchDoesNotKeepItsDevice) {
  // While the check lets messages through after finding a (its second
  // ProcessMessages), a is pulled and b plugged: the nested check connects
  // b; the outer check releases it and goes on with its own path, which
  // now names no device.
  env_->bus.Add(Device("b"));
  Plug("a");
  OnNthProcessMessages(2, [this] {
    env_->bus.Unplug("a");
    env_->bus.Plug("b");
  });
  Start();
  // The removal's check runs the arrival's check inside its own first
  // ProcessMessages: both connect b and write their lines; the outermost
  // check then ends on its own path, where no device answers any more.
  EXPECT_THAT(Log(), ElementsAre(kOneDevice, kConnected, Version("2.1.400"), kSuitable,
                                 kOneDevice, kConnected, Version("2.1.400"), kSuitable,
                                 kTypeUnknown));
  EXPECT_FALSE(HasDevice());
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_TRUE(KVUSB::device_map.empty());
  // b is free: the next notification connects it normally.
  env_->bus.Unplug("b");
  env_->bus.Plug("b");
  DeliverMessages();
  ExpectOnlyTheWindowsDevice("b");
}

TEST_F(NestedEventsTest, OuterCheckGoesOnWithItsOwnPathAfterANestedCheckFoundTwo) {
  env_->bus.Add(Device("b", R"({"class": "legacy"})"));
  Plug("a");
  OnNthProcessMessages(2, [this] { env_->bus.Plug("b"); });
  Start();
  // The nested check cleared the log and found two devices; the outer one
  // then connects the device it had found, below that line.
  EXPECT_THAT(Log(), ElementsAre(SeveralDevices(2), kConnected, Version("2.1.400"), kSuitable));
  EXPECT_TRUE(ButtonEnabled());
  ExpectOnlyTheWindowsDevice("a");
}

TEST_F(NestedEventsTest, DeviceOfANestedCheckIsReleasedAndTheButtonDisabled) {
  // A suitable device arrives while the first check lets messages through
  // after clearing the log: the nested check connects it and enables the
  // button. The outer check releases that object, finds the device itself
  // and fails to identify it (its third descriptor read fails): it ends
  // with no device, and the button must not stay enabled for the object it
  // released.
  env_->bus.Add(Device(
      "a", R"({"faults": [{"request": 6, "value": "0x0100", "from_call": 3, "fail": true}]})"));
  OnNthProcessMessages(1, [this] { env_->bus.Plug("a"); });
  Start();
  EXPECT_THAT(Log(), ElementsAre(kOneDevice, kConnected, Version("2.1.400"), kSuitable,
                                 kOneDevice, kTypeUnknown));
  EXPECT_FALSE(HasDevice());
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_TRUE(KVUSB::device_map.empty());
}

TEST_F(NestedEventsTest, RunningDevicesObjectRemovedDuringTheUpdateIsReleasedAfterIt) {
  Plug("a");
  Start();
  ASSERT_TRUE(ButtonEnabled());
  // Right after the device came back from its restart, it is pulled and
  // plugged again before the wait lets messages through: its return, its
  // removal and its new arrival are handled in one burst. The removal
  // reaches the object callback while the command still runs.
  bool left = false;
  bool done = false;
  platform::MessageQueue::Instance().SetPumpHook([&] {
    if (done) return;
    if (!env_->bus.IsPlugged("a")) {
      left = true;
    } else if (left) {
      env_->bus.Unplug("a");
      env_->bus.Plug("a");
      done = true;
    }
  });
  ClickUpdate();
  ASSERT_TRUE(done);
  const std::vector<std::string> log = Log();
  EXPECT_EQ(log.back(), kNextDevice);
  EXPECT_EQ(log[log.size() - 2], Version("2.2.512", "05.09.2024"));
  // Released once the command ended, not under the procedure.
  EXPECT_FALSE(HasDevice());
  EXPECT_FALSE(core_->IsUpdateRunning());
  EXPECT_TRUE(KVUSB::device_map.empty());
}

// A call into the core made when its message is dispatched: code (a front
// end, a command line) reaching the core from inside the procedure's own
// message processing.
class QueuedCall : public platform::MessageTarget {
 public:
  explicit QueuedCall(std::function<void()> call) : call_(std::move(call)) {
    platform::TMessage message;
    message.Msg = kQueuedCall;
    platform::MessageQueue::Instance().Post(this, message);
  }
  ~QueuedCall() override { platform::MessageQueue::Instance().Forget(this); }
  void Dispatch(platform::TMessage&) override { call_(); }

 private:
  static constexpr uint32_t kQueuedCall = 0x8000;  // a private window message
  std::function<void()> call_;
};

TEST_F(NestedEventsTest, CommandsCalledInsideTheUpdatesWaitsDoNothing) {
  Plug("a");
  Start();
  ASSERT_TRUE(ButtonEnabled());
  TakeTrace();
  // Delivered in the first wait of the procedure, with the device object
  // closed and awaiting its device's return.
  struct Seen {
    bool running = false;
    bool can_close = true;
    bool device = false;
  } seen;
  QueuedCall update_again([this] { core_->Button_UpdateFWClick(); });
  QueuedCall check([this] { core_->Button_CheckDeviceClick(); });
  QueuedCall look([&] {
    seen = {core_->IsUpdateRunning(), core_->CanClose(), core_->HasDevice()};
  });
  ClickUpdate();

  EXPECT_TRUE(seen.running);
  EXPECT_FALSE(seen.can_close);
  EXPECT_TRUE(seen.device);
  // One procedure ran, to its end; the log was not cleared by a check.
  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{kOneDevice, kConnected, Version("2.1.400"), kSuitable}));
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
              ElementsAre(Version("2.2.512", "05.09.2024"), kNextDevice));
  const std::vector<std::string> trace = TakeTrace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "@ a out 0xe1 0x0010 0x0000 65 -> ok"), 1);
  EXPECT_TRUE(HasDevice());
  EXPECT_FALSE(core_->IsUpdateRunning());
  EXPECT_TRUE(core_->CanClose());
  EXPECT_FALSE(ButtonEnabled());
  ExpectOnlyTheWindowsDevice("a");

  // The check asked for meanwhile is not made up for; a device change runs
  // it as always.
  env_->bus.Unplug("a");
  DeliverMessages();
  EXPECT_THAT(Log(), ElementsAre(kNoDevice));
}

}  // namespace
