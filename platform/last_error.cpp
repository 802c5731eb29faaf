/*
 * Stores a code and an optional detail text per thread, so a failure on one thread never replaces
 * what another is about to read. SetLastError writes both together, and LastErrorText turns them
 * into a message. Reading does not clear them.
 */
#include "platform/last_error.h"

namespace platform {

namespace {

struct LastError {
  uint32_t code = 0;
  std::string detail;
};

LastError& ThreadLastError() {
  // Created at a thread's first use, with code 0 and no detail; the reference must not outlive the
  // thread.
  thread_local LastError last;
  return last;
}

}  // namespace

void SetLastError(uint32_t code, std::string detail) {
  LastError& last = ThreadLastError();
  last.code = code;
  // Replaced even when the new detail is empty, so an earlier failure's text cannot be shown with
  // a later code.
  last.detail = std::move(detail);
}

uint32_t GetLastError() { return ThreadLastError().code; }

std::string ErrorCodeText(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS_CODE: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_SEM_TIMEOUT: return "The semaphore timeout period has expired.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case ERROR_IO_INCOMPLETE: return "Overlapped I/O event is not in a signaled state.";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    // Keeps the number visible for codes outside the table: 3 gives "Unknown error 3."
    default: return "Unknown error " + std::to_string(code) + ".";
  }
}

std::string LastErrorText() {
  const LastError& last = ThreadLastError();
  // The detail wins over the code's text; a thread that has set no error gets the text of code 0.
  if (!last.detail.empty()) return last.detail;
  return ErrorCodeText(last.code);
}

}  // namespace platform
