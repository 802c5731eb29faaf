// Discovery, the device registry, notification registration and the
// device-change handler, against the recording fake.
#include <gtest/gtest.h>

#include "platform/strings.h"
#include "tests/usb/fake_backend.h"
#include "tests/usb/scripted_device.h"
#include "usb/interface_classes.h"
#include "usb/kvusb.h"

namespace usbtest {
namespace {

using platform::GuidToString;

// Registration needs a window to send messages to. The tests hand their messages straight to
// OnDeviceChange, so nothing has to happen here.
class NullWindow : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage&) override {}
};

// Records the callbacks in the order they run.
class Recorder {
 public:
  // The flag ends up as the last digit of the entry: 1 for a WinUSB device, 0 for a legacy one.
  void Arrived(const UnicodeString& path, int is_winusb) {
    log.push_back("arrived " + platform::Narrow(path) + " " + std::to_string(is_winusb));
  }
  void Removed(const UnicodeString& path) { log.push_back("removed " + platform::Narrow(path)); }
  void ArrivedObject(KVUSB* device) { log.push_back("arrived object " + Name(device)); }
  void RemovedObject(KVUSB* device) {
    // Logged before the deletion, because the name is read from the object.
    log.push_back("removed object " + Name(device));
    if (device == owned) {  // as the window does with its current device
      delete owned;
      owned = nullptr;
    }
  }
  static std::string Name(KVUSB* device) { return platform::Narrow(device->device_path); }

  std::vector<std::string> log;
  // The recorder deletes this object when its removal is reported; if that never happens, the
  // fixture's destructor does. Objects on a test's stack must not be put here.
  KVUSB* owned = nullptr;
};

// The device map, the callbacks and the notification handles are static members of KVUSB and
// outlive a test, so the destructor has to reset them. Its body runs before the members are
// destroyed, which means the recorder the callbacks point to and the fake that takes the
// unregister calls are still there.
class KVUSBRegistryTest : public ::testing::Test {
 protected:
  KVUSBRegistryTest() {
    // The third path is in upper case on purpose, for the test on map keys that discovery would
    // not produce.
    fake.present = {u"/fake/usb/1-1", u"/fake/usb/2-2", u"/FAKE/USB/3-3"};
    fake.responder = device.AsResponder();
  }
  ~KVUSBRegistryTest() override {
    // Goes first, so the object leaves through its normal destructor while the registry is still
    // in its test state. Deleting null does nothing.
    delete recorder.owned;
    KVUSB::SetManageDeviceMap(false);
    KVUSB::ClearDeviceChangeCallbacks();
    KVUSB::UnregisterDeviceNotification();
  }

  // The path pair and the object pair are set by separate calls, and the second call leaves the
  // callbacks of the first in place.
  void InstallAllCallbacks() {
    KVUSB::SetDeviceChangeCallbacks(Bind(&recorder, &Recorder::Arrived),
                                    Bind(&recorder, &Recorder::Removed));
    KVUSB::SetDeviceChangeCallbacks(Bind(&recorder, &Recorder::ArrivedObject),
                                    Bind(&recorder, &Recorder::RemovedObject));
  }

  // Plays the part of the system by running the handler directly. The record lives on the stack,
  // so it is valid only until OnDeviceChange returns. Its device type stays at the default, which
  // the handler has to accept as an interface record.
  static void Notify(uintptr_t event, const UnicodeString& name,
                     const platform::Guid& cls = LegacyInterfaceClass, intptr_t* result = nullptr) {
    platform::DevBroadcast broadcast;
    broadcast.classguid = cls;
    broadcast.name = name;
    platform::TMessage message;
    message.Msg = platform::WM_DEVICECHANGE;
    message.WParam = event;
    message.LParam = &broadcast;
    KVUSB::OnDeviceChange(message);
    if (result != nullptr) *result = message.Result;
  }

  FakeBackend fake;
  ScriptedDevice device;
  Recorder recorder;
  NullWindow window;
};

// ---- discovery ----------------------------------------------------------------

TEST_F(KVUSBRegistryTest, FindDevicesAppendsLowerCasePathsAfterExistingLines) {
  // The paths keep the order in which the platform lists them; only their case changes.
  fake.listed[GuidToString(LegacyInterfaceClass)] = {u"/SIM/USB/Port-2", u"/sim/usb/port-1"};
  std::vector<UnicodeString> list = {u"kept"};
  EXPECT_EQ(KVUSB::FindDevices(&list, &LegacyInterfaceClass), 0);
  EXPECT_EQ(list, (std::vector<UnicodeString>{u"kept", u"/sim/usb/port-2", u"/sim/usb/port-1"}));

  std::vector<UnicodeString> none;
  // A class without devices is a success that adds nothing, unlike a class that cannot be listed,
  // which gives -200.
  EXPECT_EQ(KVUSB::FindDevices(&none, &WinUsbInterfaceClass), 0);
  EXPECT_TRUE(none.empty());

  fake.unlistable.insert(GuidToString(WinUsbInterfaceClass));
  EXPECT_EQ(KVUSB::FindDevices(&list, &WinUsbInterfaceClass), -200);
  // Two lines were added to the first one earlier; the failed search leaves all three as they
  // were.
  EXPECT_EQ(list.size(), 3u);
}

TEST_F(KVUSBRegistryTest, CombinedSearchVisitsOnlyRegisteredClassesInOrder) {
  fake.listed[GuidToString(LegacyInterfaceClass)] = {u"/L/1", u"/L/2"};
  fake.listed[GuidToString(WinUsbInterfaceClass)] = {u"/W/1"};
  fake.listed[GuidToString(AltLegacyInterfaceClass)] = {u"/A/1"};

  // Without registration only the legacy class is searched; old lines count as legacy.
  std::vector<UnicodeString> list = {u"old"};
  // Too long and filled with a value that is no kind, to show that the result has exactly one
  // entry per line of the list, whatever was there before.
  std::vector<int> kinds = {7, 7, 7, 7, 7};
  EXPECT_EQ(KVUSB::FindDevices(&list, kinds), 0);
  EXPECT_EQ(list, (std::vector<UnicodeString>{u"old", u"/l/1", u"/l/2"}));
  EXPECT_EQ(kinds, (std::vector<int>{0, 0, 0}));

  // Without a selector all three classes are registered, and the search then visits legacy, WinUSB
  // and alternative legacy in that order. Only WinUSB lines get kind 1; the alternative class
  // counts as legacy, 0.
  ASSERT_EQ(KVUSB::RegisterDeviceNotificationW(&window), 0);
  list.clear();
  EXPECT_EQ(KVUSB::FindDevices(&list, kinds), 0);
  EXPECT_EQ(list, (std::vector<UnicodeString>{u"/l/1", u"/l/2", u"/w/1", u"/a/1"}));
  EXPECT_EQ(kinds, (std::vector<int>{0, 0, 1, 0}));

  KVUSB::UnregisterDeviceNotification();
  // Selector 3 leaves the alternative legacy class out, so /a/1 is no longer found although the
  // platform still lists it.
  ASSERT_EQ(KVUSB::RegisterDeviceNotificationW(&window, 3), 0);
  list.clear();
  EXPECT_EQ(KVUSB::FindDevices(&list, kinds), 0);
  EXPECT_EQ(list, (std::vector<UnicodeString>{u"/l/1", u"/l/2", u"/w/1"}));
  EXPECT_EQ(kinds, (std::vector<int>{0, 0, 1}));
}

TEST_F(KVUSBRegistryTest, CombinedSearchStopsAfterAFailedClass) {
  ASSERT_EQ(KVUSB::RegisterDeviceNotificationW(&window), 0);
  fake.unlistable.insert(GuidToString(LegacyInterfaceClass));
  fake.listed[GuidToString(WinUsbInterfaceClass)] = {u"/W/1"};
  std::vector<UnicodeString> list;
  std::vector<int> kinds;
  fake.calls.clear();
  EXPECT_EQ(KVUSB::FindDevices(&list, kinds), -200);
  EXPECT_TRUE(list.empty());
  // Only the first class was asked. The WinUSB device is listed but not reached, so a failure
  // gives no partial result from later classes.
  EXPECT_EQ(fake.Count("list "), 1);
}

// ---- registration -------------------------------------------------------------

TEST_F(KVUSBRegistryTest, RegistrationOrderAndFailures) {
  // fail_at counts from 0, and -1 means no failure. With fail_at 1 the first handle is kept, the
  // second attempt fails and the third is not made: two attempts, one handle. A failed
  // registration therefore does not undo the earlier ones, and the caller still has to unregister.
  const struct {
    int selector;
    int fail_at;
    int result;
    std::vector<bool> handles;
    int attempts;
  } cases[] = {
      {2, -1, 0, {true, true, true}, 3},    {3, -1, 0, {true, true, false}, 2},
      {0, -1, 0, {true, true, true}, 3},    {2, 0, -106, {false, false, false}, 1},
      {2, 1, -106, {true, false, false}, 2}, {2, 2, -106, {true, true, false}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "selector " << c.selector << " fail " << c.fail_at);
    // The fake's count would otherwise run on from the previous row, and fail_at would no longer
    // mean the position within this one.
    fake.registrations = 0;
    fake.fail_registration_at = c.fail_at;
    fake.calls.clear();
    EXPECT_EQ(KVUSB::RegisterDeviceNotificationW(&window, c.selector), c.result);
    EXPECT_EQ(fake.Count("register "), c.attempts);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(KVUSB::NotificationHandle[i] != nullptr, c.handles[i]) << i;
    KVUSB::UnregisterDeviceNotification();
  }
  // The log was cleared at the start of each row, so this looks at the last row; the legacy class
  // comes first.
  EXPECT_EQ(fake.calls.at(0), "register " + GuidToString(LegacyInterfaceClass));
}

TEST_F(KVUSBRegistryTest, UnregisterReleasesEachHandleOnce) {
  ASSERT_EQ(KVUSB::RegisterDeviceNotificationW(&window), 0);
  fake.calls.clear();
  KVUSB::UnregisterDeviceNotification();
  // The second call finds only null handles and must not reach the platform; releasing a handle
  // twice would add entries to the log.
  KVUSB::UnregisterDeviceNotification();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"unregister 1", "unregister 2", "unregister 3"}));
  for (auto* handle : KVUSB::NotificationHandle) EXPECT_EQ(handle, nullptr);
}

// ---- registry ------------------------------------------------------------------

TEST_F(KVUSBRegistryTest, OpenEntersAndDestructionRemoves) {
  KVUSB::SetManageDeviceMap(true);
  {
    // The block ends the object's life before the last check.
    KVUSB usb;
    ASSERT_EQ(usb.DoOpenDriver(u"/fake/usb/1-1"), 0);
    // Asked with count first, because the index operator on the next line would itself insert an
    // empty entry if the path were missing.
    ASSERT_EQ(KVUSB::device_map.count(u"/fake/usb/1-1"), 1u);
    EXPECT_EQ(KVUSB::device_map[u"/fake/usb/1-1"], &usb);
    ASSERT_EQ(usb.DoCloseDriver(), 0);
    EXPECT_EQ(KVUSB::device_map.count(u"/fake/usb/1-1"), 1u);  // closing keeps the entry
  }
  EXPECT_TRUE(KVUSB::device_map.empty());
}

TEST_F(KVUSBRegistryTest, RegistryOffNeverEntersAndSwitchingOffEmptiesIt) {
  KVUSB usb;
  // Opened while the registry is off, so the object stays out of the map even after it is switched
  // on; only the next open enters it.
  ASSERT_EQ(usb.DoOpenDriver(u"/fake/usb/1-1"), 0);
  EXPECT_TRUE(KVUSB::device_map.empty());
  KVUSB::SetManageDeviceMap(true);
  ASSERT_EQ(usb.DoOpenDriver(u"/fake/usb/1-1"), 0);
  EXPECT_EQ(KVUSB::device_map.size(), 1u);
  KVUSB::SetManageDeviceMap(false);
  EXPECT_TRUE(KVUSB::device_map.empty());
  EXPECT_EQ(usb.USBReset(), 0);  // the object keeps working
  KVUSB::SetManageDeviceMap(true);
  EXPECT_TRUE(KVUSB::device_map.empty());  // switching on never changes the map
  EXPECT_TRUE(KVUSB::StaticDLLVarsStillPresent);
}

TEST_F(KVUSBRegistryTest, SecondObjectOnTheSamePathTakesTheEntryOver) {
  KVUSB::SetManageDeviceMap(true);
  // On the heap so that it can be destroyed while the second object is still open.
  auto* first = new KVUSB;
  KVUSB second;
  ASSERT_EQ(first->DoOpenDriver(u"/fake/usb/1-1"), 0);
  // The map is keyed by path and holds one object for each, so the latest open replaces the
  // pointer.
  ASSERT_EQ(second.DoOpenDriver(u"/fake/usb/1-1"), 0);
  EXPECT_EQ(KVUSB::device_map[u"/fake/usb/1-1"], &second);
  delete first;  // removes the entry, whichever object it points to
  EXPECT_TRUE(KVUSB::device_map.empty());
}

TEST_F(KVUSBRegistryTest, ReopeningOnAnotherPathLeavesNoEntryBehind) {
  KVUSB::SetManageDeviceMap(true);
  {
    KVUSB usb;
    ASSERT_EQ(usb.DoOpenDriver(u"/fake/usb/1-1"), 0);
    // The entry of the first path has to go at this moment. The map holds plain pointers, so an
    // entry left there would point to a destroyed object once usb goes out of scope.
    ASSERT_EQ(usb.DoOpenDriver(u"/fake/usb/2-2"), 0);
    EXPECT_EQ(KVUSB::device_map.count(u"/fake/usb/1-1"), 0u);
  }
  EXPECT_TRUE(KVUSB::device_map.empty());  // no entry outlives its object
}

TEST_F(KVUSBRegistryTest, IdentifyingARegisteredPathTakesTheEntryAway) {
  KVUSB::SetManageDeviceMap(true);
  device.SetDescriptor(0x1234, 0x0087, 0x0100);
  KVUSB live;
  ASSERT_EQ(live.DoOpenDriver(u"/fake/usb/1-1"), 0);
  int product = 0;
  int release = 0;
  // Identification opens the path with an object of its own, which takes the entry over and
  // removes it when it is destroyed, as in the test with two objects on one path. The live object
  // stays open but is no longer in the map.
  EXPECT_EQ(KVUSB::DetermineProductID("/fake/usb/1-1", product, release, 0), 0);
  EXPECT_EQ(product, 7);
  EXPECT_EQ(release, 0x0100);
  EXPECT_TRUE(KVUSB::device_map.empty());
}

// ---- device-change handling ------------------------------------------------------

TEST_F(KVUSBRegistryTest, UnregisteredWinUsbArrivalReachesOnlyThePathCallback) {
  InstallAllCallbacks();
  KVUSB::SetManageDeviceMap(true);
  intptr_t result = 0;
  // The registry is on but holds no object for this path, so the object callback has nothing to
  // pass on. The path callback gets the name in lower case, with 1 for the WinUSB class.
  Notify(platform::DBT_DEVICEARRIVAL, u"/FAKE/usb/5-5", WinUsbInterfaceClass, &result);
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"arrived /fake/usb/5-5 1"}));
  EXPECT_EQ(result, 1);
}

TEST_F(KVUSBRegistryTest, RemovalCallsTheObjectCallbackFirstThenThePath) {
  InstallAllCallbacks();
  KVUSB::SetManageDeviceMap(true);
  // On the heap because the removal callback deletes it.
  recorder.owned = new KVUSB;
  ASSERT_EQ(recorder.owned->DoOpenDriver(u"/fake/usb/1-1"), 0);
  // The broadcast name is upper case; discovery's lower-case key matches it.
  Notify(platform::DBT_DEVICEREMOVECOMPLETE, u"/FAKE/USB/1-1");
  // The object callback may destroy the object, so the handler must not use it afterwards; the
  // path for the second callback comes from the message, not from the object.
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"removed object /fake/usb/1-1",
                                                    "removed /fake/usb/1-1"}));
  EXPECT_EQ(recorder.owned, nullptr);  // the callback deleted the object safely
  EXPECT_TRUE(KVUSB::device_map.empty());
}

TEST_F(KVUSBRegistryTest, ReconnectionHandshakeSuppressesCallbacksUntilTheReturn) {
  InstallAllCallbacks();
  KVUSB::SetManageDeviceMap(true);
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(u"/fake/usb/1-1"), 0);
  usb.prepare_for_reconnection();
  EXPECT_TRUE(usb.reconnection_pending);
  // Closing keeps the map entry, and this is what lets the handler find the object while the
  // device is away.
  usb.DoCloseDriver();

  Notify(platform::DBT_DEVICEREMOVECOMPLETE, u"/fake/usb/1-1");
  EXPECT_TRUE(usb.removal_seen);
  EXPECT_TRUE(usb.reconnection_pending);
  // A repeated removal changes nothing: the object goes on waiting, and no callback is told.
  Notify(platform::DBT_DEVICEREMOVECOMPLETE, u"/fake/usb/1-1");  // still pending
  EXPECT_TRUE(usb.reconnection_pending);
  EXPECT_TRUE(recorder.log.empty());

  // The arrival ends the wait but is itself still silent, so the application sees neither half of
  // a planned reconnection.
  Notify(platform::DBT_DEVICEARRIVAL, u"/fake/usb/1-1");
  EXPECT_TRUE(usb.arrival_seen);
  EXPECT_FALSE(usb.reconnection_pending);
  EXPECT_TRUE(recorder.log.empty());

  // With the wait over, the same message is an ordinary removal again and reaches both callbacks.
  Notify(platform::DBT_DEVICEREMOVECOMPLETE, u"/fake/usb/1-1");
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"removed object /fake/usb/1-1",
                                                    "removed /fake/usb/1-1"}));
}

TEST_F(KVUSBRegistryTest, ArrivalWhilePendingWithoutRemovalReturnsToIdle) {
  KVUSB::SetManageDeviceMap(true);
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(u"/fake/usb/1-1"), 0);
  // A leftover from an earlier round, which the preparation has to clear so that the flags
  // describe only the coming reconnection.
  usb.removal_seen = true;
  usb.prepare_for_reconnection();
  EXPECT_FALSE(usb.removal_seen);
  // The removal may never be seen; the arrival alone is enough to end the wait, and it does not
  // set the removal flag afterwards.
  Notify(platform::DBT_DEVICEARRIVAL, u"/fake/usb/1-1");
  EXPECT_FALSE(usb.reconnection_pending);
  EXPECT_TRUE(usb.arrival_seen);
  EXPECT_FALSE(usb.removal_seen);
}

TEST_F(KVUSBRegistryTest, ObjectOnUpperCasePathIsNeverFound) {
  InstallAllCallbacks();
  KVUSB::SetManageDeviceMap(true);
  KVUSB usb;
  // The open enters the path as it was given, while the handler looks up the lower-case name, so
  // /FAKE/USB/3-3 and /fake/usb/3-3 do not meet. Paths from FindDevices are already in lower case
  // and do match.
  ASSERT_EQ(usb.DoOpenDriver(u"/FAKE/USB/3-3"), 0);
  Notify(platform::DBT_DEVICEREMOVECOMPLETE, u"/FAKE/USB/3-3");
  EXPECT_FALSE(usb.removal_seen);
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"removed /fake/usb/3-3"}));
}

TEST_F(KVUSBRegistryTest, RegistryOffMarksNothingButPathCallbacksRun) {
  InstallAllCallbacks();
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(u"/fake/usb/1-1"), 0);
  KVUSB::device_map[u"/fake/usb/1-1"] = &usb;  // even a stale entry is not looked at
  Notify(platform::DBT_DEVICEARRIVAL, u"/fake/usb/1-1");
  EXPECT_FALSE(usb.arrival_seen);
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"arrived /fake/usb/1-1 0"}));
  // Taken out by hand before usb goes out of scope, so the map does not keep a pointer to a
  // destroyed object.
  KVUSB::device_map.clear();
}

TEST_F(KVUSBRegistryTest, MessagesThatAreNotInterfaceArrivalsOrRemovals) {
  InstallAllCallbacks();
  KVUSB::SetManageDeviceMap(true);
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(u"/fake/usb/1-1"), 0);

  intptr_t result = 0;
  // A request to remove is neither an arrival nor a completed removal. It is answered with 1, but
  // no callback runs and no flag is set.
  Notify(platform::DBT_DEVICEQUERYREMOVE, u"/fake/usb/1-1", LegacyInterfaceClass, &result);
  EXPECT_EQ(result, 1);

  platform::DevBroadcast handle_record;
  // Not an interface record, so it must be ignored even though its name matches a registered
  // object.
  handle_record.devicetype = platform::DBT_DEVTYP_HANDLE;
  handle_record.name = u"/fake/usb/1-1";
  // The result starts at 42 to show that the handler leaves it alone for such messages; the null
  // record below is checked the same way.
  platform::TMessage other{platform::WM_DEVICECHANGE, platform::DBT_DEVICEARRIVAL, &handle_record, 42};
  KVUSB::OnDeviceChange(other);
  EXPECT_EQ(other.Result, 42);
  platform::TMessage empty{platform::WM_DEVICECHANGE, platform::DBT_DEVICEARRIVAL, nullptr, 42};
  KVUSB::OnDeviceChange(empty);
  EXPECT_EQ(empty.Result, 42);

  EXPECT_TRUE(recorder.log.empty());
  EXPECT_FALSE(usb.arrival_seen || usb.removal_seen);
}

TEST_F(KVUSBRegistryTest, EachCallbackFormReplacesExactlyItsTwo) {
  InstallAllCallbacks();
  // This form takes the arrival by path and the removal by object. It replaces just those two, and
  // an empty callback switches its slot off; the other two stay as installed.
  KVUSB::SetDeviceChangeCallbacks(Bind(&recorder, &Recorder::Arrived),
                                  DeviceObjectCallback());  // removal object callback off
  EXPECT_TRUE(KVUSB::device_arrived_callback.IsSet());
  EXPECT_TRUE(KVUSB::device_removed_callback.IsSet());
  EXPECT_TRUE(KVUSB::device_arrived_object_callback.IsSet());
  EXPECT_FALSE(KVUSB::device_removed_object_callback.IsSet());
  KVUSB::ClearDeviceChangeCallbacks();
  EXPECT_FALSE(KVUSB::device_arrived_callback.IsSet() || KVUSB::device_removed_callback.IsSet() ||
               KVUSB::device_arrived_object_callback.IsSet());
}

TEST_F(KVUSBRegistryTest, ACallbackMayReplaceTheCallbacksWhileItRuns) {
  // Clears the very slot it was called from. The handler must therefore keep the running callback
  // alive by other means, for example by calling a copy, or the function would be destroyed in the
  // middle of its own call.
  auto replace = DeviceRemovedCallback::FromFunction([](const UnicodeString&) {
    KVUSB::ClearDeviceChangeCallbacks();
    KVUSB::SetDeviceChangeCallbacks(DeviceArrivedCallback(), DeviceRemovedCallback());
  });
  KVUSB::SetDeviceChangeCallbacks(DeviceArrivedCallback(), replace);
  Notify(platform::DBT_DEVICEREMOVECOMPLETE, u"/fake/usb/1-1");
  // The empty callbacks set from inside are still in force afterwards, so the handler does not
  // write the old one back.
  EXPECT_FALSE(KVUSB::device_removed_callback.IsSet());
}

}  // namespace
}  // namespace usbtest
