#include "platform/linux/linux_backend.h"

namespace platform {

LinuxBackend::LinuxBackend()
    : udev_(udev_new()),
      listing_(udev_.get(), known_),
      notifications_(udev_.get(), known_),
      usb_(udev_.get()) {}

LinuxBackend::~LinuxBackend() = default;

std::unique_ptr<Backend> CreateLinuxBackend() {
  return std::make_unique<LinuxBackend>();
}

}  // namespace platform
