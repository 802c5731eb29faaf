// Vendor requests, the base open and the firmware identity, against the
// recording fake (replies are scripted byte for byte, with garbage after
// what the device reports).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/usb/fake_backend.h"
#include "tests/usb/scripted_device.h"
#include "usb/kv_requests.h"
#include "usb/kvusb.h"

namespace usbtest {
namespace {

// DoOpenDevice and DetermineProductID are called with narrow text, so the same path is spelled out
// again as a plain literal below. Both spellings must match the entry in fake.present.
const UnicodeString kPath = u"/fake/usb/1-1";

// Sets up a device that answers everything, which each test then bends: device.failing refuses a
// whole driver command by its code, while device.requests replaces the reply to one vendor
// request, keyed by the request's three numbers. Changes made after an open apply to the next
// request.
class KVUSBIdentityTest : public ::testing::Test {
 protected:
  KVUSBIdentityTest() {
    fake.present.insert(kPath);
    fake.responder = device.AsResponder();
    device.SetDescriptor(0x1234, 0x0086, 0x0100);
    device.SetDriverVersion(4, 0, 19041, "KVR7 USB Driver", "14.02.2022");
    // 512 is 0x0200, whose low byte is 0, so code that read only one byte of the build number
    // would show 2.2.0.
    device.SetIdentity(2, 2, 512);
  }

  FakeBackend fake;
  ScriptedDevice device;
};

TEST_F(KVUSBIdentityTest, BaseOpenFillsTheCache) {
  KVUSB usb;
  // Unlike DoOpenDriver, this open also reads the device descriptor, the driver version and the
  // firmware identity, in that order, and keeps the results in the object.
  ASSERT_EQ(usb.DoOpenDevice("/fake/usb/1-1"), 0);
  EXPECT_EQ(usb.product_id, 6);
  EXPECT_EQ(usb.device_release, 0x0100);
  EXPECT_EQ(usb.GetDriverVersion(), "4.0.19041");
  EXPECT_EQ(usb.GetDriverDate(), "14.02.2022");
  EXPECT_EQ(usb.driver_name, "KVR7 USB Driver");
  EXPECT_EQ(usb.GetFWVersion(), "2.2.512");
  // The date and the info text are not set by the fixture; they are the scripted device's own
  // defaults.
  EXPECT_EQ(usb.GetFWDate(), "05.09.2024");
  EXPECT_EQ(usb.GetFWInfo(), "KVR7 firmware");
  // The cache asks the identity with 6 bytes, the texts with 32 and 64.
  ASSERT_GE(fake.ioctls.size(), 5u);
  // Counted from the end, so the check does not depend on how many requests the open sends before
  // the identity. The size check above keeps the subtraction from wrapping.
  EXPECT_EQ(fake.ioctls[fake.ioctls.size() - 3].out_length, 6u);
  EXPECT_EQ(fake.ioctls[fake.ioctls.size() - 2].out_length, 32u);
  EXPECT_EQ(fake.ioctls[fake.ioctls.size() - 1].out_length, 64u);
}

TEST_F(KVUSBIdentityTest, BaseOpenFailuresHaveTheirOwnCodes) {
  KVUSB usb;
  // The driver open tells a short path (-100) from a missing device (-106); the base open returns
  // -120 for both.
  EXPECT_EQ(usb.DoOpenDevice("/fake/1"), -120);
  EXPECT_EQ(usb.DoOpenDevice("/fake/usb/none"), -120);

  // Now the driver itself opens but the first read after it fails, so the open has to close it
  // again before returning -132.
  device.failing.insert(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR);
  EXPECT_EQ(usb.DoOpenDevice("/fake/usb/1-1"), -132);
  EXPECT_FALSE(usb.IsDriverOpen());
}

TEST_F(KVUSBIdentityTest, FailedVersionRequestClosesAndLeavesDriverFieldsEmpty) {
  device.failing.insert(IOCTL_KVUSB_GET_DRIVER_VERSION);
  KVUSB usb;
  EXPECT_EQ(usb.DoOpenDevice("/fake/usb/1-1"), -123);
  EXPECT_FALSE(usb.IsDriverOpen());
  // Compared with the values of a new object: a failed request must not leave part of a version
  // behind.
  EXPECT_EQ(usb.driver_major, 0);
  EXPECT_EQ(usb.driver_minor, 0);
  EXPECT_EQ(usb.driver_build, 0);
  EXPECT_EQ(usb.driver_date, "");
  EXPECT_EQ(usb.driver_name, "");
  EXPECT_EQ(usb.product_id, 6);  // read before the failure, kept after the close
}

TEST_F(KVUSBIdentityTest, ReOpenRunsTheOpenAgainOnTheSamePath) {
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDevice("/fake/usb/1-1"), 0);
  // Changed between the two opens, so the new version can only appear if the second open reads the
  // identity again and does not keep the cached 2.2.512.
  device.SetIdentity(2, 3, 1);
  EXPECT_EQ(usb.ReOpenDevice(), 0);
  EXPECT_EQ(usb.GetFWVersion(), "2.3.1");
  EXPECT_EQ(fake.Count("open /fake/usb/1-1"), 2);
}

TEST_F(KVUSBIdentityTest, CountedInRequestLowersTheLengthToWhatCame) {
  device.requests[{0xDF, 16, 0}] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The length goes in as the buffer's size and comes back as the smaller of that size and the 10
  // bytes of the reply: 100 becomes 10, 4 stays 4, and 0 copies nothing yet still succeeds.
  const struct {
    uint32_t length;
    uint32_t after;
  } cases[] = {{100, 10}, {10, 10}, {4, 4}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    KVUSB usb;
    ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
    fake.ioctls.clear();
    uint8_t out[100];
    // 0x55 does not occur in the reply, so the byte just after the copied ones shows whether the
    // copy ran too far.
    std::memset(out, 0x55, sizeof(out));
    uint32_t length = c.length;
    EXPECT_EQ(usb.InVendorRequest(0xDF, 16, 0, out, length), 0);
    EXPECT_EQ(length, c.after);
    EXPECT_EQ(fake.ioctls.at(0).out_length, 64u);  // always asks 64 bytes
    for (uint32_t i = 0; i < c.after; ++i) EXPECT_EQ(out[i], i + 1);
    EXPECT_EQ(out[c.after], 0x55);  // nothing copied beyond
  }
}

TEST_F(KVUSBIdentityTest, CountedInRequestFailureZeroesTheLength) {
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  device.failing.insert(IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST);
  uint8_t out[8] = {};
  uint32_t length = 8;
  EXPECT_EQ(usb.InVendorRequest(0xDF, 16, 0, out, length), -106);
  // A caller that goes by the length without looking at the result then finds no bytes to read.
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(usb.InVendorRequest(0xDF, 16, 0, nullptr, length), -200);
}

TEST_F(KVUSBIdentityTest, OutRequestSendsTheCallersBytes) {
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  const uint8_t header[3] = {7, 8, 9};
  std::vector<uint8_t> seen;
  // Replaces the scripted device for this test. The payload of an out request arrives in the
  // output buffer, as with a bulk write, and is copied during the call because the pointer need
  // not stay valid afterwards.
  fake.responder = [&](uint32_t, const void*, uint32_t, void* out, uint32_t out_length,
                       uint32_t* returned) {
    const auto* bytes = static_cast<const uint8_t*>(out);
    seen.assign(bytes, bytes + out_length);
    *returned = out_length;
    return true;
  };
  uint32_t sent = 0;
  // The count stored through the last argument is what the driver reported as transferred, here
  // all 3 bytes.
  EXPECT_EQ(usb.OutVendorRequest(0xE1, 16, 0, header, 3, &sent), 0);
  EXPECT_EQ(seen, (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(sent, 3u);
}

TEST_F(KVUSBIdentityTest, IdentityReplyShorterThanItsRecordIsAFailedRequest) {
  // 2.2.600 on board 6; the device sends only the first `sent` bytes. The
  // cache read asks 6 bytes, the full read 7: a shorter reply must never
  // become version numbers (zeros would read as 0.0.x and offer a downgrade).
  // It fails like a failed request: -106 and the driver closed.
  const std::vector<uint8_t> full = {0x58, 0x02, 0x00, 0x00, 2, 2, 6};
  // Only the row with 6 bytes separates the two reads: it is complete for the cache, which asks 6,
  // and one byte short for the full read, which asks 7.
  const struct {
    size_t sent;
    int cache_result;
    int numbers_result;
  } cases[] = {{0, -106, -106}, {3, -106, -106}, {5, -106, -106},
               {6, 0, -106},    {7, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    device.requests[{0xDF, 1, 0}] = std::vector<uint8_t>(full.begin(), full.begin() + c.sent);
    KVUSB usb;
    ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
    // Recognisable old values: after a short reply 9.8.7 must still be there, so the length has to
    // be checked before any field is stored.
    usb.fw_major = 9;
    usb.fw_minor = 8;
    usb.fw_build = 7;
    EXPECT_EQ(usb.GetVersionFirmware(), c.cache_result);
    EXPECT_EQ(usb.GetFWVersion(), c.cache_result == 0 ? "2.2.600" : "9.8.7");
    EXPECT_EQ(usb.IsDriverOpen(), c.cache_result == 0);
    if (c.cache_result != 0) {
      EXPECT_EQ(usb.fw_date, "");  // stopped before the texts
    }

    // The first half may have closed the driver, so the second read gets a connection of its own.
    ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
    // No field of the reply is 1, so a value of 1 afterwards means the output was left alone.
    uint8_t major = 1, minor = 1, board = 1;
    uint32_t build = 1;
    EXPECT_EQ(usb.GetFWVersionNumbers(&major, &minor, &build, &board), c.numbers_result);
    EXPECT_EQ(usb.IsDriverOpen(), c.numbers_result == 0);
    if (c.numbers_result == 0) {
      EXPECT_EQ(build, 600u);
      EXPECT_EQ(board, 6);
    } else {
      EXPECT_EQ(major, 1);
      EXPECT_EQ(minor, 1);
      EXPECT_EQ(build, 1u);
      EXPECT_EQ(board, 1);
      EXPECT_EQ(usb.InVendorRequest(0xDF, 1, 0), -200);  // as after any failed request
    }
  }
}

TEST_F(KVUSBIdentityTest, BaseOpenFailsOnAShortIdentityReply) {
  // Five bytes, one short of what the cache read asks for.
  device.requests[{0xDF, 1, 0}] = {0x58, 0x02, 0x00, 0x00, 2};
  KVUSB usb;
  // The base open turns the -106 of the identity read into -123, the same code as for a failed
  // driver version request.
  EXPECT_EQ(usb.DoOpenDevice("/fake/usb/1-1"), -123);
  EXPECT_EQ(usb.GetFWVersion(), "0.0.0");
}

TEST_F(KVUSBIdentityTest, FullIdentityReadCarriesTheBoardRevision) {
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  fake.ioctls.clear();
  uint8_t major = 0, minor = 0, board = 0;
  uint32_t build = 0;
  ASSERT_EQ(usb.GetFWVersionNumbers(&major, &minor, &build, &board), 0);
  // One byte more than the cache read asks for; the extra byte is the board.
  EXPECT_EQ(fake.ioctls.at(0).out_length, 7u);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 2);
  EXPECT_EQ(build, 512u);
  EXPECT_EQ(board, 6);
  // Null is accepted for outputs the caller does not want.
  EXPECT_EQ(usb.GetFWVersionNumbers(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(usb.fw_major, 0);  // the cache is not touched
}

TEST_F(KVUSBIdentityTest, ShortFrameNumberReplyReadsMissingByteAsZero) {
  // Low byte first: 0x34 + 0x12 * 256 = 0x1234, and without the second byte 0x0034. Unlike the
  // identity, a short or even empty reply here counts as success.
  const struct {
    std::vector<uint8_t> reply;
    uint32_t frame;
  } cases[] = {{{0x34, 0x12}, 0x1234}, {{0x34}, 0x34}, {{}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.size());
    device.requests[{0xDF, 8, 0}] = c.reply;
    KVUSB usb;
    ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
    // Every byte the reply does not supply must be cleared, or parts of 0xDEAD would show in the
    // result.
    uint32_t frame = 0xDEAD;
    EXPECT_EQ(usb.GetCurrentFrameNumberDev(frame), 0);
    EXPECT_EQ(frame, c.frame);
  }
}

TEST_F(KVUSBIdentityTest, FailedFrameNumberLeavesTheReferenceAlone) {
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  // Here the request itself fails, which is not the same as an empty reply: the result is -106 and
  // the old value stays.
  device.failing.insert(IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST);
  uint32_t frame = 77;
  EXPECT_EQ(usb.GetCurrentFrameNumberDev(frame), -106);
  EXPECT_EQ(frame, 77u);
}

TEST_F(KVUSBIdentityTest, TextsEndAtZeroAtCountOrAtTheirLimit) {
  // Exactly as many bytes as are asked for, with no zero among them. The last place is kept for
  // the terminator, so 64 bytes give 63 characters and 32 give 31.
  const std::vector<uint8_t> long64(64, 'v');
  const std::vector<uint8_t> long32(32, 'd');
  // The text has to end at the count the device reports, 5, since the bytes after it in the buffer
  // are garbage.
  const std::vector<uint8_t> five = {'2', '.', '2', '.', '5'};
  const struct {
    const char* name;
    std::vector<uint8_t> info;
    std::vector<uint8_t> date;
    size_t info_length;
    size_t date_length;
  } cases[] = {
      {"no zero byte", long64, long32, 63, 31},
      {"short without zero", five, five, 5, 5},
      {"zero inside", ScriptedDevice::Text("2.2"), ScriptedDevice::Text("05.09"), 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device.requests[{0xDF, 4, 0}] = c.info;
    device.requests[{0xDF, 3, 0}] = c.date;
    KVUSB usb;
    ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
    ASSERT_EQ(usb.GetVersionFirmware(), 0);
    EXPECT_EQ(usb.fw_info.size(), c.info_length);
    EXPECT_EQ(usb.fw_date.size(), c.date_length);
    // Sized exactly to the two limits, so a text one character longer would push its terminator
    // outside the array.
    char info[64];
    char date[32];
    ASSERT_EQ(usb.GetFWVersionString(info), 0);
    ASSERT_EQ(usb.GetFWVersionDate(date), 0);
    EXPECT_EQ(std::strlen(info), c.info_length);
    EXPECT_EQ(std::strlen(date), c.date_length);
  }
}

TEST_F(KVUSBIdentityTest, IdentityRefreshStopsAtTheFirstFailure) {
  KVUSB usb;
  ASSERT_EQ(usb.DoOpenDriver(kPath), 0);
  usb.fw_date = "old date";
  usb.fw_info = "old info";
  int calls = 0;
  // Keeps the real script so that the replacement below can pass the first call on to it.
  auto scripted = device.AsResponder();
  fake.responder = [&](uint32_t code, const void* in, uint32_t in_length, void* out,
                       uint32_t out_length, uint32_t* returned) {
    // The first call is the request for the numbers. All later ones fail, including the repeated
    // attempts, so a retry cannot rescue the date request.
    if (++calls > 1) {
      platform::SetLastError(platform::ERROR_GEN_FAILURE);
      return false;
    }
    return scripted(code, in, in_length, out, out_length, returned);
  };
  EXPECT_EQ(usb.GetVersionFirmware(), -106);
  EXPECT_EQ(usb.GetFWVersion(), "2.2.512");  // the numbers read first stay updated
  EXPECT_EQ(usb.fw_date, "old date");
  EXPECT_EQ(usb.fw_info, "old info");
}

TEST_F(KVUSBIdentityTest, ProductIdentificationInBothForms) {
  // idProduct 0x0086 gives product 6; the release is written only on
  // success, the product ID tells a failed open (-1) from a failed read (0).
  const struct {
    const char* what;
    const char* path;
    bool descriptor_fails;
    int result;
    int product;
    // 99 is the preset below, so it stands for a release that was not written.
    int release;
  } cases[] = {
      {"success", "/fake/usb/1-1", false, 0, 6, 0x0100},
      {"no such device", "/fake/usb/9-9", false, -106, -1, 99},
      {"descriptor refused", "/fake/usb/1-1", true, -106, 0, 99},
  };
  for (const auto& c : cases) {
    for (const bool long_form : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (long_form ? ", long form" : ", short form"));
      // The device is shared by all rows, so a refusal left from an earlier one must be removed
      // first.
      device.failing.clear();
      if (c.descriptor_fails) device.failing.insert(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR);
      int product = 99;
      int release = 99;
      const int result = long_form ? KVUSB::DetermineProductID(c.path, product, release, 0)
                                   : KVUSB::DetermineProductID(c.path, product);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(product, c.product);
      // The short form has no release output, so the local variable keeps its preset in every row.
      EXPECT_EQ(release, long_form ? c.release : 99);
    }
  }
  // Failed opens use another path and are not counted, so each successful open must have its own
  // close, also where the descriptor was refused.
  EXPECT_EQ(fake.Count("close"), fake.Count("open /fake/usb/1-1"));  // nothing left open
}

TEST(KVUSBVersionTest, FwIsAtLeastComparesMajorMinorBuild) {
  // A lower part counts only when the higher ones are equal: 1.255.4294967295 loses on the major
  // number and 3.0.0 wins on it. 2.0.4294967295 needs an unsigned comparison, because as a signed
  // 32-bit number that build would be -1.
  const struct {
    uint8_t major, minor;
    uint32_t build;
    bool at_least_2_0_329;
  } cases[] = {{2, 0, 329, true},  {2, 0, 328, false}, {3, 0, 0, true},
               {1, 255, 4294967295u, false}, {2, 1, 0, true}, {2, 0, 4294967295u, true}};
  FakeBackend fake;
  for (const auto& c : cases) {
    KVUSB usb;
    // The comparison works on the cached fields alone, so they are filled by hand and no device is
    // opened.
    usb.fw_major = c.major;
    usb.fw_minor = c.minor;
    usb.fw_build = c.build;
    // The casts in the message are needed because a uint8_t would be printed as a character.
    EXPECT_EQ(usb.FW_IsAtLeast(2, 0, 329), c.at_least_2_0_329)
        << int(c.major) << "." << int(c.minor) << "." << c.build;
  }
  EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
}  // namespace usbtest
