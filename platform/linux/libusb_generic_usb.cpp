/*
 * Opens a USB device from its path by way of two libraries: udev maps the lower-cased path to a
 * bus number and device address, and these select the entry in libusb's device list that is then
 * opened. The libusb context is created only once udev has found the device, and each opened
 * handle shares it, so it can outlive this object.
 */
#include "platform/linux/libusb_generic_usb.h"

#include <cstdio>

#include "platform/last_error.h"
#include "platform/linux/libusb_device_file.h"
#include "platform/linux/libusb_errors.h"
#include "platform/strings.h"

namespace platform {

LibusbGenericUsb::LibusbGenericUsb(udev* context, ThreadStarter start_thread)
    : udev_(context), start_thread_(std::move(start_thread)) {}

LibusbGenericUsb::~LibusbGenericUsb() = default;

bool LibusbGenericUsb::EnsureContext() {
  if (context_) return true;
  std::unique_ptr<LibusbContext> created = LibusbContext::Create(start_thread_);
  if (!created) return false;
  context_ = std::move(created);
  return true;
}

libusb_device* LibusbGenericUsb::FindDevice(const UsbBusAddress& where) {
  libusb_device** list = nullptr;
  // A negative count is a libusb error: the loop does not run, and the caller sees null, as for a
  // device that is not listed.
  const ssize_t count = libusb_get_device_list(context_->get(), &list);
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_bus_number(list[i]) == where.bus &&
        libusb_get_device_address(list[i]) == where.address) {
      // The extra reference keeps the device alive when freeing the list below drops the list's
      // own references.
      found = libusb_ref_device(list[i]);
      break;
    }
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  return found;
}

std::unique_ptr<UsbDeviceFile> LibusbGenericUsb::Open(const UnicodeString& path) {
  const std::string wanted = Narrow(LowerPath(path));
  UdevDevicePtr device = udev_usb::FindByPath(udev_, wanted);
  std::optional<UsbBusAddress> where;
  if (device) where = udev_usb::BusAddress(device.get());
  // Empty both when udev knows no such device and when its bus address could not be read.
  if (!where) {
    SetLastError(ERROR_FILE_NOT_FOUND,
                 "No USB device is present at " + wanted +
                     " (it was unplugged, or it is just re-connecting).");
    return nullptr;
  }
  char description[160];
  std::snprintf(description, sizeof(description), "the USB device %03u/%03u (%s)",
                where->bus, where->address,
                UdevText(udev_device_get_devnode(device.get())).c_str());
  if (!EnsureContext()) return nullptr;
  libusb_device* usb_device = FindDevice(*where);
  // The device can disappear between the udev lookup and libusb's listing, so success above does
  // not guarantee a match.
  if (usb_device == nullptr) {
    libusb_errors::Set(LIBUSB_ERROR_NOT_FOUND,
                       std::string("Finding ") + description);
    return nullptr;
  }
  libusb_device_handle* handle = nullptr;
  const int opened = libusb_open(usb_device, &handle);
  // An open handle holds its own reference to the device, so the one from FindDevice() is dropped
  // whether or not the open succeeded.
  libusb_unref_device(usb_device);
  if (opened != LIBUSB_SUCCESS) {
    libusb_errors::Set(opened, std::string("Opening ") + description);
    return nullptr;
  }
  return std::make_unique<LibusbDeviceFile>(
      std::make_shared<LibusbDeviceHandle>(context_, handle, description));
}

}  // namespace platform
