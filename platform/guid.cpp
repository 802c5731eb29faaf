/*
 * Converts a Guid to braced upper-case text and back; parsing takes either letter case, braces or
 * none, and writes its result only once the whole text has passed.
 */
#include <cctype>
#include <cstdio>

#include "platform/types.h"

namespace platform {

std::string GuidToString(const Guid& g) {
  // The text is 38 characters, 39 with the terminator.
  char text[40];
  std::snprintf(text, sizeof(text),
                "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

namespace {

// Does not check the length: the caller must ensure that pos + digits lies within the text. At
// most 8 digits fit the value; "1F" gives 1, then 1 * 16 + 15 = 31.
bool ParseHex(const std::string& text, std::size_t pos, std::size_t digits,
              uint32_t* out) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[pos + i]);
    if (!std::isxdigit(c)) return false;
    const int nibble = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
    value = (value << 4) | static_cast<uint32_t>(nibble);
  }
  *out = value;
  return true;
}

}  // namespace

bool GuidFromString(const std::string& input, Guid* out) {
  std::string text = input;
  // With only one brace the text stays 37 characters long and fails the size check below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' ||
      text[18] != '-' || text[23] != '-')
    return false;
  Guid g{};
  uint32_t v = 0;
  if (!ParseHex(text, 0, 8, &v)) return false;
  g.data1 = v;
  if (!ParseHex(text, 9, 4, &v)) return false;
  g.data2 = static_cast<uint16_t>(v);
  if (!ParseHex(text, 14, 4, &v)) return false;
  g.data3 = static_cast<uint16_t>(v);
  // Text offsets of the last eight bytes; the step from 21 to 24 skips the dash at 23.
  static constexpr std::size_t kByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ParseHex(text, kByteAt[i], 2, &v)) return false;
    g.data4[i] = static_cast<uint8_t>(v);
  }
  *out = g;
  return true;
}

}  // namespace platform
