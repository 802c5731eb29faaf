// Notifications handled where the system lets messages through in the
// middle of its own work: a nested device check inside a check, and the
// removal of the running device's object inside an update.
#include <gmock/gmock.h>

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

}  // namespace
