// The legacy vendor kernel driver: the interface path opened as a file and
// driven with I/O control codes (CreateFileW + DeviceIoControl + CloseHandle).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace platform {

class LegacyDriverFile {
 public:
  virtual ~LegacyDriverFile() = default;
  // One synchronous I/O control call. `in`/`out` may be null with length 0.
  // On success `*returned` holds the number of output bytes. False with the
  // last error set on failure.
  virtual bool DeviceIoControl(uint32_t code, const void* in, uint32_t in_length,
                               void* out, uint32_t out_length,
                               uint32_t* returned) = 0;
  // Closes the handle; false (last error set) when the close failed. The
  // object must not be used afterwards except for destruction.
  virtual bool Close() = 0;
};

class LegacyDriver {
 public:
  virtual ~LegacyDriver() = default;
  // Opens the driver on an interface path (any case). Null with the last
  // error set when it cannot be opened.
  virtual std::unique_ptr<LegacyDriverFile> Open(const UnicodeString& path) = 0;
};

}  // namespace platform
