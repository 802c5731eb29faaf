// The factory of programs for real devices on Windows. Called on the UI
// thread, which then owns the backend's notification window.
#include <memory>

#include "platform/backend.h"
#include "platform/win/win_backend.h"

namespace platform {

std::unique_ptr<Backend> CreateBackend() {
  return std::make_unique<WinBackend>(KV_FAMILY_VENDOR_ID);
}

}  // namespace platform
