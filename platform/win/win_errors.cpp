/*
 * Turns a Windows error code into readable text and records both as the platform's last error.
 */
#include "platform/win/win_errors.h"

#include "platform/last_error.h"
#include "platform/strings.h"
#include "platform/win/windows_api.h"

namespace platform::win_errors {

std::string SystemText(uint32_t code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in `buffer`, hence the cast; LocalFree
  // must release it.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return ErrorCodeText(code);
  UnicodeString text = win::FromWide(buffer, length);
  ::LocalFree(buffer);
  // System messages end in a line break, which would split the composed error text.
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' ||
                           text.back() == u' '))
    text.pop_back();
  if (text.empty()) return ErrorCodeText(code);
  return Narrow(text);
}

void Set(uint32_t code, const std::string& what) {
  SetLastError(code, what + " failed. " + SystemText(code));
}

}  // namespace platform::win_errors
