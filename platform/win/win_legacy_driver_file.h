// The legacy vendor kernel driver's file (CreateFileW on the interface
// path), driven with synchronous I/O control requests (DeviceIoControl).
#pragma once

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

 private:
  std::unique_ptr<WinFileHandle> file_;
};

}  // namespace platform
