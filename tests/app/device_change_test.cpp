// The window's reaction to device-change notifications: a check on arrival
// and removal while idle, nothing for other devices during an update, the
// registration failure box, and the teardown order at destruction.
#include <gmock/gmock.h>

#include "core_fixture.h"
#include "platform/message_queue.h"
#include "usb/kvusb.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

using namespace text;

const std::vector<std::string> kSuitableCheck = {kOneDevice, kConnected, Version("2.1.400"),
                                                 kSuitable};

class DeviceChangeTest : public CoreTest {};

TEST_F(DeviceChangeTest, SecondDeviceWhileIdleEndsWithTheSeveralDevicesMessage) {
  Plug("a");
  Start();
  ASSERT_TRUE(ButtonEnabled());
  Plug("b", R"({"class": "legacy"})");
  DeliverMessages();
  EXPECT_THAT(Log(), ElementsAre(SeveralDevices(2)));
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_FALSE(HasDevice());
  EXPECT_THAT(KVUSB::device_map, IsEmpty());
}

TEST_F(DeviceChangeTest, UnplugWhileIdleReleasesAndReportsNoDevice) {
  Plug("a");
  Start();
  ASSERT_TRUE(HasDevice());
  env_->bus.Unplug("a");
  DeliverMessages();
  EXPECT_THAT(Log(), ElementsAre(kNoDevice));
  EXPECT_FALSE(HasDevice());
  EXPECT_FALSE(ButtonEnabled());
}

TEST_F(DeviceChangeTest, ArrivalAfterNoDeviceConnectsIt) {
  Start();
  Plug("a");
  DeliverMessages();
  EXPECT_EQ(Log(), kSuitableCheck);
  EXPECT_TRUE(ButtonEnabled());
}

TEST_F(DeviceChangeTest, OtherDeviceDuringAnUpdateRunsNoCheck) {
  Plug("a");
  Start();
  env_->bus.Add(Device("b"));
  env_->bus.PlugAfter("b", 500);  // inside the update's waits
  ClickUpdate();
  const std::vector<std::string> log = Log();
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), kSuitableCheck);
  EXPECT_EQ(log.back(), kNextDevice);
  EXPECT_TRUE(env_->bus.IsPlugged("b"));
  EXPECT_TRUE(HasDevice());
  // The arrival was handled inside the wait; nothing is left for later.
  DeliverMessages();
  EXPECT_EQ(Log(), log);
}

TEST_F(DeviceChangeTest, RegistrationFailureShowsTheBoxAndChecksOnce) {
  env_->backend.FailRegistrations(1, 5);
  Plug("a");
  Start();
  EXPECT_THAT(TakeBoxes(), ElementsAre("Info: RegisterDeviceNotification failed: 5"));
  EXPECT_EQ(Log(), kSuitableCheck);
  // No class is registered: a second device goes unnoticed.
  Plug("b");
  DeliverMessages();
  EXPECT_EQ(Log(), kSuitableCheck);
  EXPECT_TRUE(HasDevice());
}

TEST_F(DeviceChangeTest, ClosingDeletesTheDeviceBeforeUnregistering) {
  Plug("a");
  Start();
  TakeTrace();
  // The device object's destruction stops and closes the device while the
  // callbacks are still installed; afterwards nothing is registered.
  core_.reset();
  EXPECT_THAT(TakeTrace(), Contains(HasSubstr("out 0xd1 0x000b")));
  EXPECT_FALSE(KVUSB::device_arrived_callback.IsSet());
  EXPECT_FALSE(KVUSB::device_removed_callback.IsSet());
  EXPECT_FALSE(KVUSB::device_removed_object_callback.IsSet());
  EXPECT_FALSE(KVUSB::GetManageDeviceMap());
  EXPECT_THAT(KVUSB::device_map, IsEmpty());
  env_->bus.Unplug("a");
  EXPECT_FALSE(platform::MessageQueue::Instance().HasPending());
}

TEST_F(DeviceChangeTest, ConstructionInstallsThreeOfTheFourCallbacks) {
  Start();
  EXPECT_TRUE(KVUSB::device_arrived_callback.IsSet());
  EXPECT_TRUE(KVUSB::device_removed_callback.IsSet());
  EXPECT_TRUE(KVUSB::device_removed_object_callback.IsSet());
  EXPECT_FALSE(KVUSB::device_arrived_object_callback.IsSet());
  EXPECT_EQ(KVUSB::device_removed_object_callback.Object(), core_.get());
  EXPECT_TRUE(KVUSB::GetManageDeviceMap());
}

TEST_F(DeviceChangeTest, RemovalOfAnotherObjectLeavesTheDevice) {
  Plug("a");
  Start();
  KVUSB other;
  core_->OnDeviceObjectRemoved(&other);
  EXPECT_TRUE(HasDevice());
  EXPECT_TRUE(ButtonEnabled());
}

}  // namespace
