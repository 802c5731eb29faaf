// Last-error codes and texts for failed Windows calls. The platform keeps
// the system's numbering, so a code passes through unchanged; the text says
// what failed and adds the system's own description of the code.
#pragma once

#include <cstdint>
#include <string>

namespace platform::win_errors {

// The system's text for `code` (FormatMessageW, in UTF-8, without the
// trailing line break); the platform's standard text when the system has
// none.
std::string SystemText(uint32_t code);

// Sets the last error to `code` with the text "<what> failed. <system
// text>". `what` names what was attempted ("Opening \\?\usb#..."). Read
// GetLastError() into `code` right after the failed call: building `what`
// may change it.
void Set(uint32_t code, const std::string& what);

}  // namespace platform::win_errors
