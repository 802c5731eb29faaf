// Per-thread last-error code, the counterpart of GetLastError/SetLastError,
// and its text (the counterpart of FormatMessage).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Error codes keep the numbering of the platform the system was written for,
// so a number shown to a user means the same everywhere.
enum : uint32_t {
  ERROR_SUCCESS_CODE = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_GEN_FAILURE = 31,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_SEM_TIMEOUT = 121,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_BUSY = 170,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_OPERATION_ABORTED = 995,
  ERROR_IO_INCOMPLETE = 996,
  ERROR_IO_PENDING = 997,
  ERROR_DEVICE_NOT_CONNECTED = 1167,
};

// Sets the calling thread's last error. `detail` is an optional text that
// explains this particular failure better than the code's standard text
// (for example which file could not be opened and why); it is kept until the
// next SetLastError on this thread.
void SetLastError(uint32_t code, std::string detail = {});
uint32_t GetLastError();

// The text for the calling thread's last error: the detail given with it if
// any, else the standard text of the code. Never empty.
std::string LastErrorText();
// The standard English text of a code ("Unknown error N." for others).
std::string ErrorCodeText(uint32_t code);

}  // namespace platform
