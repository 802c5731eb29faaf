// The factory of programs for real devices on Linux.
#include "platform/backend.h"
#include "platform/linux/linux_backend.h"

namespace platform {

std::unique_ptr<Backend> CreateBackend() { return std::make_unique<LinuxBackend>(); }

}  // namespace platform
