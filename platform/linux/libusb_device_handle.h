// An open libusb device handle, shared by the opened file and the interface
// initialised on it (either may be released first). Closing releases the
// claimed interface and closes the device node.
#pragma once

#include <libusb.h>

#include <memory>
#include <string>

#include "platform/linux/libusb_context.h"

namespace platform {

class LibusbDeviceHandle {
 public:
  LibusbDeviceHandle(std::shared_ptr<LibusbContext> context,
                     libusb_device_handle* handle, std::string description);
  ~LibusbDeviceHandle();
  LibusbDeviceHandle(const LibusbDeviceHandle&) = delete;
  LibusbDeviceHandle& operator=(const LibusbDeviceHandle&) = delete;

  libusb_device_handle* get() const { return handle_; }
  libusb_device* device() const { return libusb_get_device(handle_); }
  LibusbContext& context() const { return *context_; }
  // "the USB device 001/004 (/sys/devices/...)", for error texts.
  const std::string& description() const { return description_; }

  // Claims interface 0 once; later calls succeed without a request.
  int ClaimInterface();

 private:
  std::shared_ptr<LibusbContext> context_;
  libusb_device_handle* handle_;
  std::string description_;
  bool claimed_ = false;
};

}  // namespace platform
