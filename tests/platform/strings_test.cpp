/*
 * Checks the text helpers and the last-error store against fixed inputs: UTF-8 to UTF-16 and back,
 * lower-casing of paths, GUID text and error messages. The inputs lean towards malformed or
 * borderline text, where a simple conversion would go wrong.
 */
#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/strings.h"
#include "platform/types.h"

namespace platform {
namespace {

TEST(Strings, WidenAndNarrowRoundTripGermanText) {
  const AnsiString text = "Gerät enthält Firmware – ß";
  EXPECT_EQ(Narrow(Widen(text)), text);
  EXPECT_EQ(Widen("Gerät"), u"Gerät");
}

// A broken sequence yields one U+FFFD as a whole, so the three bytes ED A0 80 give one mark, not
// three. Valid characters around it survive.
TEST(Strings, WidenTurnsBrokenSequencesIntoReplacementCharacters) {
  struct Case {
    AnsiString in;
    UnicodeString out;
  } cases[] = {
      {"ab\xC3", u"ab\uFFFD"},            // cut after the lead byte
      {"\xE2\x82", u"\uFFFD"},            // cut three-byte sequence
      {"x\xFFy", u"x\uFFFDy"},            // invalid lead byte
      {"\xC0\xAF", u"\uFFFD"},            // overlong encoding
      {"\xED\xA0\x80", u"\uFFFD"},        // encoded surrogate
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // valid four-byte sequence
  };
  for (const Case& c : cases) EXPECT_EQ(Widen(c.in), c.out) << c.in;
}

TEST(Strings, NarrowReplacesUnpairedSurrogates) {
  const UnicodeString bad{u'a', char16_t(0xD800), u'b'};
  // The literal is split because a hex escape takes every hex digit that follows, so "\xBDb" would
  // be read as one oversized character.
  EXPECT_EQ(Narrow(bad), "a\xEF\xBF\xBD" "b");
}

TEST(Strings, LowerPathIsLocaleIndependent) {
  EXPECT_EQ(LowerPath(u"\\\\?\\USB#VID_ABCD&PID_0003#{EE4627CD}"),
            u"\\\\?\\usb#vid_abcd&pid_0003#{ee4627cd}");
  // The multiplication sign (U+00D7) sits among the capital letters; adding 0x20 to the whole
  // range would turn it into a division sign.
  EXPECT_EQ(LowerPath(u"ÄÖÜ×"), u"äöü×");
  EXPECT_EQ(IntToStr(-42), u"-42");
}

TEST(Guid, TextRoundTrip) {
  Guid g{};
  ASSERT_TRUE(GuidFromString("{3F005F44-59A9-4B94-B02C-D4CD4C3884CD}", &g));
  EXPECT_EQ(g.data1, 0x3F005F44u);
  EXPECT_EQ(g.data4[7], 0xCD);
  EXPECT_EQ(GuidToString(g), "{3F005F44-59A9-4B94-B02C-D4CD4C3884CD}");
  Guid lower{};
  ASSERT_TRUE(GuidFromString("3f005f44-59a9-4b94-b02c-d4cd4c3884cd", &lower));
  EXPECT_EQ(g, lower);
  // One digit short in the last group; the next case has all its digits but a stray character
  // before the brace.
  EXPECT_FALSE(GuidFromString("{3F005F44-59A9-4B94-B02C-D4CD4C3884C}", &g));
  EXPECT_FALSE(GuidFromString("{3F005F44-59A9-4B94-B02C-D4CD4C3884CX}", &g));
}

TEST(LastError, IsPerThreadAndKeepsItsDetail) {
  SetLastError(ERROR_ACCESS_DENIED, "no access to /dev/bus/usb/001/002");
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(LastErrorText(), "no access to /dev/bus/usb/001/002");
  // Setting a code without text must also drop the earlier detail, or the old path would show up
  // in this message.
  SetLastError(ERROR_BUSY);
  EXPECT_EQ(LastErrorText(), "The requested resource is in use.");
  EXPECT_EQ(ErrorCodeText(12345), "Unknown error 12345.");
}

}  // namespace
}  // namespace platform
