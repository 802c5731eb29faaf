/*
 * Creates one udev context that the listing, the notifications and the USB part share and that
 * outlives them all.
 */
#include "platform/linux/linux_backend.h"

namespace platform {

LinuxBackend::LinuxBackend(ThreadStarter start_thread)
    : udev_(udev_new()),
      listing_(udev_.get(), known_, {}, KV_FAMILY_VENDOR_ID),
      notifications_(udev_.get(), known_),
      usb_(udev_.get(), std::move(start_thread)) {}

LinuxBackend::~LinuxBackend() = default;

}  // namespace platform
