/*
 * Owns one open libusb handle and remembers whether interface 0 was claimed through it, so that
 * the destructor undoes the claim only if there is one.
 */
#include "platform/linux/libusb_device_handle.h"

namespace platform {

namespace {
constexpr int kInterfaceNumber = 0;
}  // namespace

LibusbDeviceHandle::LibusbDeviceHandle(std::shared_ptr<LibusbContext> context,
                                       libusb_device_handle* handle,
                                       std::string description)
    : context_(std::move(context)),
      handle_(handle),
      description_(std::move(description)) {}

LibusbDeviceHandle::~LibusbDeviceHandle() {
  // Releasing needs the handle still open. context_ is destroyed after this body, so the libusb
  // context outlives the close.
  if (claimed_) libusb_release_interface(handle_, kInterfaceNumber);
  libusb_close(handle_);
}

int LibusbDeviceHandle::ClaimInterface() {
  if (claimed_) return LIBUSB_SUCCESS;
  const int result = libusb_claim_interface(handle_, kInterfaceNumber);
  if (result == LIBUSB_SUCCESS) claimed_ = true;
  return result;
}

}  // namespace platform
