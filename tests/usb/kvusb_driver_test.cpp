// The device object's driver connection and command transport, against the
// recording fake platform: where the pattern of platform calls is the point.
#include <gtest/gtest.h>

#include "platform/strings.h"
#include "tests/usb/fake_backend.h"
#include "tests/usb/scripted_device.h"
#include "usb/kvusb.h"

namespace usbtest {
namespace {

using platform::U;

// An open succeeds only for a path listed in fake.present, and paths under 8 characters are
// refused before the platform is asked. This one has 13.
const UnicodeString kPath = u"/fake/usb/1-1";

// A command travels from the KVUSB object to the fake, which records it, and on to the scripted
// device, which answers. Each test gets a fresh fixture, so recorded calls and scripted failures
// do not carry over, and objects local to a test are destroyed while the fake can still record
// their closing calls.
class KVUSBDriverTest : public ::testing::Test {
 protected:
  KVUSBDriverTest() {
    fake.present.insert(kPath);
    fake.responder = device.AsResponder();
    device.SetDescriptor(0x1234, 0x0085, 0x0210);
  }

  FakeBackend fake;
  ScriptedDevice device;
};

TEST_F(KVUSBDriverTest, OpenSleepsTenMsAndCloseToo) {
  KVUSB usb;
  EXPECT_EQ(usb.DoOpenDriver(kPath), 0);
  EXPECT_TRUE(usb.IsDriverOpen());
  EXPECT_EQ(usb.device_path, kPath);
  EXPECT_EQ(usb.name, u"KVUSB " + kPath);
  EXPECT_EQ(usb.DoCloseDriver(), 0);
  EXPECT_FALSE(usb.IsDriverOpen());
  // The whole log is compared, so an extra platform call fails the test, as does a sleep that
  // comes before the open or close it belongs to.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"open /fake/usb/1-1", "sleep 10", "close",
                                                  "sleep 10"}));
}

TEST_F(KVUSBDriverTest, ShortPathIsRefusedWithoutAnyPlatformCall) {
  KVUSB usb;
  EXPECT_EQ(usb.DoOpenDriver(u"/fake/1"), -100);  // 7 characters
  EXPECT_EQ(usb.device_path, u"");
  EXPECT_EQ(usb.name, u"invalid");
  // Preset to 99 so that the -1 below proves a refused path still writes the output.
  int product = 99;
  EXPECT_EQ(KVUSB::DetermineProductID("/fake/1", product), -100);
  EXPECT_EQ(product, -1);
  EXPECT_TRUE(fake.calls.empty());
  // This path is not in fake.present, so the code is the platform failure -106 and not the -100 of
  // the length check.
  EXPECT_EQ(usb.DoOpenDriver(u"/fake/12"), -106);  // 8 characters reach the platform
  EXPECT_EQ(fake.Count("open "), 1);
}

TEST_F(KVUSBDriverTest, OpeningAnOpenObjectClosesTheOldConnectionFirst) {
  fake.present.insert(u"/fake/usb/2-2");
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  // Drops the first open and its sleep, so the expected list starts with the close of the old
  // connection.
  fake.calls.clear();
  ASSERT_EQ(usb.DoOpenDriver(u"/fake/usb/2-2"), 0);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"close", "sleep 10", "open /fake/usb/2-2",
                                                  "sleep 10"}));
}

TEST_F(KVUSBDriverTest, UnreachableLegacyDriverReportsAndFails) {
  KVUSB usb;
  // Set before the open because the failure is reported from inside it; a new object starts at 5.
  usb.threshold = 3;
  EXPECT_EQ(usb.DoOpenDriver(u"/fake/usb/9-9"), -106);
  EXPECT_FALSE(usb.IsDriverOpen());
  ASSERT_EQ(fake.boxes.size(), 1u);
  EXPECT_EQ(fake.boxes[0].text, u"Failed to open driver.");
  EXPECT_EQ(fake.boxes[0].caption, u"Info KVUSB /fake/usb/9-9");
}

TEST_F(KVUSBDriverTest, CloseOnClosedObjectDoesNothing) {
  KVUSB usb;
  EXPECT_EQ(usb.DoCloseDriver(), -200);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(KVUSBDriverTest, FailedCloseOfLegacyFileIs106AndStillClosed) {
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  // Any value but 0 would do: it lets the last check see that closing resets the mode even when
  // the platform reports an error.
  usb.transfer_mode = 2;
  fake.close_succeeds = false;
  EXPECT_EQ(usb.DoCloseDriver(), -106);
  // The platform's failure is returned, but the object still gives up its connection.
  EXPECT_FALSE(usb.IsDriverOpen());
  EXPECT_EQ(usb.transfer_mode, 0);
}

TEST_F(KVUSBDriverTest, FailingCommandWithTextIsTriedThreeTimesThenClosesTheDriver) {
  KVUSB usb;
  usb.threshold = 3;
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  fake.calls.clear();
  // Codes in this set fail on every attempt, unlike fail_next, which runs out after a number of
  // failures.
  device.failing.insert(IOCTL_KVUSB_RESET);

  EXPECT_EQ(usb.USBReset(), -106);
  // Three attempts in all, not one plus three retries, and no sleep between them. The driver is
  // then closed with the same close and sleep pair as DoCloseDriver gives.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"ioctl 0x222031", "ioctl 0x222031",
                                                  "ioctl 0x222031", "close", "sleep 10"}));
  ASSERT_EQ(fake.boxes.size(), 1u);
  EXPECT_EQ(fake.boxes[0].caption, u"GetLastError");
  // The expected text comes from the same lookup by error code, so the test does not depend on the
  // wording.
  EXPECT_EQ(fake.boxes[0].text, U(platform::ErrorCodeText(platform::ERROR_GEN_FAILURE).c_str()));
  EXPECT_EQ(fake.boxes[0].style, platform::MB_ICONINFORMATION);

  fake.calls.clear();
  uint32_t frame = 0;
  // Once the driver is closed the code changes from -106, a failed request, to -200, no open
  // driver.
  EXPECT_EQ(usb.GetCurrentFrameNumber(frame), -200);
  EXPECT_EQ(usb.InVendorRequest(0xDF, 1, 0), -200);
  EXPECT_TRUE(fake.calls.empty());  // nothing reaches the driver after the close
}

TEST_F(KVUSBDriverTest, CommandSucceedingOnThirdAttemptIsSuccess) {
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  // Attempts 1 and 2 fail and attempt 3, the last one allowed, succeeds. The earlier failures must
  // neither show in the result nor close the driver.
  device.fail_next = 2;
  EXPECT_EQ(usb.USBResume(), 0);
  EXPECT_EQ(fake.Count("ioctl 0x2220B3"), 3);
  EXPECT_TRUE(usb.IsDriverOpen());
}

TEST_F(KVUSBDriverTest, FailingCommandWithoutTextLeavesTheDriverOpen) {
  KVUSB usb;
  // At level 0 even the lifetime messages are shown, so the empty box list at the end means no
  // report was made, not that one was filtered out.
  usb.threshold = 0;
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  fake.boxes.clear();
  device.failing.insert(IOCTL_KVUSB_SET_TIMEOUT);
  EXPECT_EQ(usb.SetTimeout(500), -106);
  EXPECT_EQ(fake.Count("ioctl 0x22209C"), 3);
  EXPECT_EQ(fake.Count("close"), 0);
  EXPECT_TRUE(usb.IsDriverOpen());
  EXPECT_TRUE(fake.boxes.empty());  // no last-error report without a failure text
}

// Every command of the set: its code, input record and output length.
struct CommandCase {
  const char* name;
  // Takes the object as a parameter so that every case can run on its own freshly opened one.
  std::function<int(KVUSB&)> run;
  uint32_t code;
  std::vector<uint8_t> in;
  // Size of the output buffer handed to the driver. A bulk write passes its data there too, so for
  // that command it is the number of bytes to send, while the input record holds only the first
  // argument as four bytes.
  uint32_t out_length;
};

TEST_F(KVUSBDriverTest, CommandsSendTheirCodesAndRecords) {
  // These are static because the lambdas below capture nothing and can only use variables with
  // static storage.
  static uint8_t data[40];
  static _DRIVER_VERSION version;
  static _USB_DEVICE_DESCRIPTOR descriptor;
  static uint8_t config[100];
  // Numbers in the records are little-endian: a timeout of -2 becomes FE FF FF FF. In a vendor
  // record byte 0 is 1 for in and 0 for out, and the three arguments sit as 16-bit values at bytes
  // 4, 6 and 8, so (0xE2, 2, 200) gives E2 00, 02 00, C8 00.
  const std::vector<CommandCase> cases = {
      {"reset", [](KVUSB& u) { return u.USBReset(); }, 0x222031, {}, 0},
      {"power cycle", [](KVUSB& u) { return u.USBPowerCycle(); }, 0x222029, {}, 0},
      {"suspend", [](KVUSB& u) { return u.USBSuspend(); }, 0x2220AF, {}, 0},
      {"resume", [](KVUSB& u) { return u.USBResume(); }, 0x2220B3, {}, 0},
      {"version", [](KVUSB& u) { return u.DoVersionRequest(&version); }, 0x222074, {}, 332},
      {"timeout", [](KVUSB& u) { return u.SetTimeout(-2); }, 0x22209C, {0xFE, 0xFF, 0xFF, 0xFF}, 0},
      {"frame", [](KVUSB& u) { uint32_t f; return u.GetCurrentFrameNumber(f); }, 0x222054, {}, 4},
      {"device descriptor", [](KVUSB& u) { return u.GetDeviceDescriptor(&descriptor); }, 0x222004, {}, 18},
      {"configuration", [](KVUSB& u) {
         // The length asked for follows the caller's 100 bytes, whereas the device descriptor
         // above has a fixed 18.
         return u.GetConfigurationDescriptor(reinterpret_cast<_USB_CONFIGURATION_DESCRIPTOR*>(config), 100);
       }, 0x222008, {}, 100},
      {"set interface", [](KVUSB& u) { return u.SetUsbInterface(0, 1); }, 0x222040, {0, 1}, 0},
      {"bulk read", [](KVUSB& u) { return u.DoBulkRead(2, data, 40, nullptr); }, 0x22204E, {2, 0, 0, 0}, 40},
      {"bulk write", [](KVUSB& u) { return u.DoBulkWrite(1, data, 33, nullptr); }, 0x222051, {1, 0, 0, 0}, 33},
      {"vendor in", [](KVUSB& u) { return u.InVendorRequest(0xDF, 1, 0, data, 6, nullptr); }, 0x222059,
       {1, 2, 0, 0, 0xDF, 0, 1, 0, 0, 0}, 6},
      {"vendor out", [](KVUSB& u) { return u.OutVendorRequest(0xE2, 2, 200); }, 0x222059,
       {0, 2, 0, 0, 0xE2, 0, 2, 0, 200, 0}, 0},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    KVUSB usb;
    ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
    // Forgets anything sent during the open, so entry 0 is the command itself. The size check then
    // also shows that a successful command is sent once.
    fake.ioctls.clear();
    EXPECT_EQ(c.run(usb), 0);
    ASSERT_EQ(fake.ioctls.size(), 1u);
    EXPECT_EQ(fake.ioctls[0].code, c.code);
    EXPECT_EQ(fake.ioctls[0].in, c.in);
    EXPECT_EQ(fake.ioctls[0].out_length, c.out_length);
  }
}

TEST_F(KVUSBDriverTest, BulkWriteChecksOpenAndBufferBeforeSending) {
  KVUSB usb;
  uint8_t byte = 0;
  EXPECT_EQ(usb.DoBulkWrite(1, &byte, 1, nullptr), -200);
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  fake.calls.clear();
  // With the driver open, a null buffer gets its own code, -100, and no attempt is made.
  EXPECT_EQ(usb.DoBulkWrite(1, nullptr, 1, nullptr), -100);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(KVUSBDriverTest, ProductIdClearsOnlyBit7) {
  // The mask is 0xFF7F: 0x0085 loses 0x80 and becomes 5, 0x0105 has bit 7 clear and stays, and
  // 0xFFFF becomes 0xFF7F. The high byte must survive, so masking down to the low 7 bits would be
  // wrong.
  const struct {
    uint16_t id_product;
    int32_t product_id;
  } cases[] = {{0x0085, 5}, {0x0005, 5}, {0x0087, 7}, {0x0105, 0x0105}, {0x0103, 0x0103}, {0xFFFF, 0xFF7F}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id_product);
    device.SetDescriptor(0x1234, c.id_product, 0x0210);
    KVUSB usb;
    ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
    // No case expects -5, so each output must really have been written.
    int32_t product = -5, release = -5, vendor = -5;
    EXPECT_EQ(usb.ReadProductID(&product, &release), 0);
    EXPECT_EQ(product, c.product_id);
    EXPECT_EQ(release, 0x0210);
    EXPECT_EQ(usb.ReadVendorID(&vendor), 0);
    EXPECT_EQ(vendor, 0x1234);
  }
}

TEST_F(KVUSBDriverTest, LifeIsReportedAtLevelZero) {
  fake.boxes.clear();
  {
    KVUSB idle;
    idle.threshold = 0;
  }
  {
    // The inner blocks make the destructors run here, while the boxes and calls can still be
    // checked.
    KVUSB active;
    active.threshold = 0;
    ASSERT_EQ(active.DoOpenDriver(kPath), 0);
  }
  std::vector<std::u16string> texts;
  for (const ShownBox& box : fake.boxes) texts.push_back(box.text);
  // Construction reports before the caller can lower the threshold.
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"Destroyed inactive.", u"Destroyed active."}));
  // The second box belongs to the opened object, whose name still carries the path while it is
  // being destroyed.
  EXPECT_EQ(fake.boxes[1].caption, u"Info KVUSB " + kPath);
  EXPECT_EQ(fake.calls.back(), "sleep 10");
  // Destruction closes an open driver by itself; the idle object had nothing to close.
  EXPECT_EQ(fake.Count("close"), 1);
}

TEST_F(KVUSBDriverTest, ConstructionState) {
  KVUSB usb;
  EXPECT_EQ(usb.threshold, 5);
  EXPECT_EQ(usb.name, u"invalid");
  EXPECT_FALSE(usb.IsDriverOpen());
  EXPECT_EQ(usb.winusb, nullptr);
  EXPECT_FALSE(usb.reconnection_pending || usb.removal_seen || usb.arrival_seen);
  EXPECT_EQ(usb.use_winusb, 0);
  EXPECT_EQ(usb.transfer_mode, 0);
  // Reads as zeros until a firmware identity has been fetched.
  EXPECT_EQ(usb.GetFWVersion(), "0.0.0");
}

}  // namespace
}  // namespace usbtest
