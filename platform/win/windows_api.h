// The Windows API headers of the backend. Include this header last, after
// every platform header: <windows.h> defines the error codes, message
// numbers and status values as macros, and those must not rewrite the
// platform headers' own constants of the same names (and values).
#pragma once

#include <cstring>
#include <string>

#include "platform/types.h"

#include <windows.h>

#include <dbt.h>
#include <setupapi.h>
#include <winusb.h>

namespace platform::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t),
              "UnicodeString and the W functions share UTF-16 code units");
static_assert(sizeof(GUID) == sizeof(Guid));

inline const wchar_t* WidePtr(const UnicodeString& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline UnicodeString FromWide(const wchar_t* text, std::size_t length) {
  return UnicodeString(reinterpret_cast<const char16_t*>(text), length);
}

inline GUID ToGUID(const Guid& guid) {
  GUID out;
  std::memcpy(&out, &guid, sizeof(out));
  return out;
}

inline Guid FromGUID(const GUID& guid) {
  Guid out;
  std::memcpy(&out, &guid, sizeof(out));
  return out;
}

}  // namespace platform::win
