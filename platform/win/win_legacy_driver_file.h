// The legacy vendor kernel driver's file (CreateFileW on the interface
// path, opened for overlapped I/O), driven with I/O control requests
// (DeviceIoControl) that are synchronous to the caller but bounded: a driver
// that does not answer within the control time-out (or, for the driver's
// own bulk transfers, the time-out last set on it, when longer) has its
// request cancelled, and the request fails with ERROR_SEM_TIMEOUT instead of
// holding the program for good.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/legacy_driver.h"
#include "platform/win/win_file_handle.h"

namespace platform {

class WinLegacyDriverFile : public LegacyDriverFile {
 public:
  explicit WinLegacyDriverFile(std::unique_ptr<WinFileHandle> file);

  bool DeviceIoControl(uint32_t code, const void* in, uint32_t in_length,
                       void* out, uint32_t out_length,
                       uint32_t* returned) override;
  bool Close() override;

  // How long a request may go unanswered before it is cancelled, in ms.
  uint32_t AnswerTimeoutMs() const;

 private:
  std::unique_ptr<WinFileHandle> file_;
  uint32_t driver_timeout_ms_ = 0;  // as last set on the driver; 0 = its default
};

}  // namespace platform
