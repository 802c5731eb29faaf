// Conversions between the system's string types.
#pragma once

#include "platform/types.h"

namespace platform {

// UTF-8 -> UTF-16. Never throws; invalid or truncated sequences become
// U+FFFD (device texts may be cut in the middle of a character).
UnicodeString Widen(const AnsiString& text);
// UTF-16 -> UTF-8. Never throws; unpaired surrogates become U+FFFD.
AnsiString Narrow(const UnicodeString& text);
// Widen/Narrow of a zero-terminated or length-limited byte text.
UnicodeString WidenZ(const char* text);

// Lower-cases an interface path. Locale independent (A-Z and the Latin-1
// capitals only), so discovery and notifications always agree.
UnicodeString LowerPath(const UnicodeString& path);

// Decimal text of an integer, as the class library's IntToStr.
UnicodeString IntToStr(long long value);

// Convenience for literals in tests and texts: u"" from a UTF-8 literal.
inline UnicodeString U(const char* utf8) { return Widen(utf8); }

}  // namespace platform
