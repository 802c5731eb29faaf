/*
 * Builds the backend without a vendor ID, so it reports no unreachable devices.
 */
#include "platform/win/win_backend.h"

namespace platform {

std::unique_ptr<Backend> CreateWindowsBackend() {
  return std::make_unique<WinBackend>();
}

}  // namespace platform
