/*
 * Turns an opened device handle into a usable interface in two steps: it claims interface 0, then
 * reads the configuration descriptor and passes both on to a new LibusbWinUsbInterface. When
 * either step fails, the last error is set and the result is null.
 */
#include "platform/linux/libusb_device_file.h"

#include "platform/last_error.h"
#include "platform/linux/libusb_errors.h"
#include "platform/linux/libusb_winusb_interface.h"

namespace platform {

namespace {
// The family's devices have one configuration.
constexpr uint8_t kConfigurationIndex = 0;
}  // namespace

LibusbDeviceFile::LibusbDeviceFile(std::shared_ptr<LibusbDeviceHandle> handle)
    : handle_(std::move(handle)) {}

std::unique_ptr<WinUsbInterface> LibusbDeviceFile::Initialize() {
  const int claimed = handle_->ClaimInterface();
  if (claimed != LIBUSB_SUCCESS) {
    libusb_errors::Set(claimed,
                       "Claiming interface 0 of " + handle_->description(),
                       "The device has no interface 0.");
    return nullptr;
  }
  libusb_config_descriptor* config = nullptr;
  const int read = libusb_get_config_descriptor(handle_->device(),
                                                kConfigurationIndex, &config);
  // The claim stays with the shared handle, so another Initialize() after this failure goes
  // straight to reading the descriptor.
  if (read != LIBUSB_SUCCESS) {
    libusb_errors::Set(read,
                       "Reading the configuration descriptor of " +
                           handle_->description(),
                       "The device reports no configuration.");
    return nullptr;
  }
  // The new interface takes over `config` and frees it in its destructor.
  return std::make_unique<LibusbWinUsbInterface>(handle_, config);
}

}  // namespace platform
