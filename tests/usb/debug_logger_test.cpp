/*
 * Checks when DebugLogger puts up a message box and what it mirrors to standard error. The tests
 * create a FakeBackend before they log, because its constructor redirects message boxes into
 * `boxes`; the loops build a new one per case so the count starts at zero. ShowMessage gets its
 * level from the caller, while ShowLastError reads the error stored through
 * platform::SetLastError, so that must be set first. The threshold decides about the box, not
 * about the standard error line.
 */
#include "usb/debug_logger.h"

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/strings.h"
#include "tests/usb/fake_backend.h"

namespace usbtest {
namespace {

// A box appears when the level is at or above the threshold: 3 against 4 shows nothing, 3 against
// 3 does.
TEST(DebugLoggerTest, ThresholdDecidesWhatIsShown) {
  const struct {
    int32_t threshold;
    int level;
    bool shown;
  } cases[] = {{5, 3, false}, {5, 5, true}, {5, 6, true}, {0, 0, true},
               {4, 3, false}, {3, 3, true}, {1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " level " << c.level);
    FakeBackend fake;
    DebugLogger logger;
    logger.threshold = c.threshold;
    logger.name = u"dev";
    logger.ShowMessage(u"New created.", static_cast<DebugVerbosity>(c.level));
    ASSERT_EQ(fake.boxes.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(fake.boxes[0].text, u"New created.");
      EXPECT_EQ(fake.boxes[0].caption, u"Info dev");
      EXPECT_EQ(fake.boxes[0].style, platform::MB_OK);
    }
  }
}

TEST(DebugLoggerTest, EmptyNameKeepsTheTrailingBlankOfTheCaption) {
  FakeBackend fake;
  DebugLogger logger;
  logger.ShowMessage(u"", static_cast<DebugVerbosity>(5));
  ASSERT_EQ(fake.boxes.size(), 1u);
  EXPECT_EQ(fake.boxes[0].caption, u"Info ");
  EXPECT_EQ(fake.boxes[0].text, u"");
}

// The box carries the text of the error code; the string passed in does not appear in it.
TEST(DebugLoggerTest, LastErrorIsShownAsALevelThreeMessage) {
  const struct {
    int32_t threshold;
    bool shown;
  } cases[] = {{5, false}, {4, false}, {3, true}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    FakeBackend fake;
    DebugLogger logger;
    logger.threshold = c.threshold;
    platform::SetLastError(platform::ERROR_DEVICE_NOT_CONNECTED);
    logger.ShowLastError("USBReset failed.");
    ASSERT_EQ(fake.boxes.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(fake.boxes[0].caption, u"GetLastError");
      EXPECT_EQ(fake.boxes[0].text,
                platform::Widen(platform::ErrorCodeText(platform::ERROR_DEVICE_NOT_CONNECTED)));
      EXPECT_EQ(fake.boxes[0].style, platform::MB_ICONINFORMATION);
    }
  }
}

TEST(DebugLoggerTest, EveryTextIsMirroredToStandardErrorWhateverTheThreshold) {
  FakeBackend fake;
  DebugLogger logger;
  logger.name = u"KVUSB /sim/usb/1";
  testing::internal::CaptureStderr();
  logger.ShowMessage(u"Failed to open driver.", DebugLevelFailure);
  platform::SetLastError(platform::ERROR_FILE_NOT_FOUND, "no driver for /sim/usb/1");
  logger.ShowLastError("DoVendorRequest failed.");
  // A null text still writes a line, which makes the third newline counted below.
  logger.ShowLastError(nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fake.boxes.empty());
  EXPECT_NE(err.find("Info KVUSB /sim/usb/1: Failed to open driver."), std::string::npos) << err;
  EXPECT_NE(err.find("DoVendorRequest failed. no driver for /sim/usb/1"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
}

}  // namespace
}  // namespace usbtest
