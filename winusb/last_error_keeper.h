// Keeps the calling thread's last error (code and text) across clean-up
// calls that may change it, so a failure reports its own cause.
#pragma once

#include <cstdint>
#include <string>

#include "platform/last_error.h"

class LastErrorKeeper {
 public:
  LastErrorKeeper()
      : code_(platform::GetLastError()), text_(platform::LastErrorText()) {}
  ~LastErrorKeeper() { platform::SetLastError(code_, text_); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  uint32_t code_;
  std::string text_;
};
