/*
 * Converts text between UTF-8 and UTF-16 one code point at a time and offers small helpers on top.
 * Widen decodes and validates UTF-8 and passes code points to AppendUtf16; Narrow joins surrogate
 * pairs and passes code points to AppendUtf8. The two Append helpers do not validate, so their
 * callers replace bad input with kReplacement first.
 */
#include "platform/strings.h"

#include <string>

namespace platform {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Code points from 0x10000 up become a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits
// give 0xD83D and lower ten bits 0xDE00.
void AppendUtf16(UnicodeString& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// The lead byte tells the length and each further byte carries six bits: 0x20AC becomes E2 82 AC.
void AppendUtf8(AnsiString& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

UnicodeString Widen(const AnsiString& text) {
  UnicodeString out;
  // Enough for any input, since no byte yields more than one UTF-16 unit: a four-byte sequence
  // gives two.
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      // A run of ASCII, most of every text, is widened in one pass: the
      // status line is widened at every progress step of an update.
      std::size_t end = i + 1;
      while (end < n && static_cast<unsigned char>(text[end]) < 0x80) ++end;
      const std::size_t at = out.size();
      out.resize(at + (end - i));
      for (std::size_t k = i; k < end; ++k)
        out[at + (k - i)] = static_cast<char16_t>(static_cast<unsigned char>(text[k]));
      i = end;
      continue;
    }
    int extra = 0;
    uint32_t cp = 0;
    // Smallest code point that needs this sequence length. It rejects overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    uint32_t min = 0;
    if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; min = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; min = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; min = 0x10000; }
    else { out.push_back(kReplacement); ++i; continue; }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= n || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // One replacement for the bad lead byte; continue after the bytes that
      // did belong to it, so a cut sequence costs exactly one U+FFFD.
      out.push_back(kReplacement);
      // j stops at the first byte that is not a continuation, so E2 82 followed by "A" gives one
      // U+FFFD and then "A".
      i = j;
      continue;
    }
    AppendUtf16(out, cp);
    i = j;
  }
  return out;
}

AnsiString Narrow(const UnicodeString& text) {
  AnsiString out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Reverses the split in AppendUtf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

UnicodeString WidenZ(const char* text) {
  return text ? Widen(AnsiString(text)) : UnicodeString();
}

UnicodeString LowerPath(const UnicodeString& path) {
  UnicodeString out = path;
  for (char16_t& c : out) {
    // Both ranges lie 32 below their small letters, so 0xC4 becomes 0xE4. 0xD7 is the
    // multiplication sign, not a letter, and stays unchanged.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c = static_cast<char16_t>(c + 32);
  }
  return out;
}

UnicodeString IntToStr(long long value) { return Widen(std::to_string(value)); }

}  // namespace platform
