/*
 * Stands for one claimed device and hands out its interface a single time. The constructor fixes
 * the session, and Initialize fails once that session has ended or when the legacy driver serves
 * the device. The interface shares ownership of the model, presence and event hub, so it does not
 * need this file to stay alive.
 */
#include "platform/sim/sim_usb_device_file.h"

#include "platform/last_error.h"
#include "platform/sim/sim_winusb_interface.h"

namespace sim {

SimUsbDeviceFile::SimUsbDeviceFile(SimBus::Attached device, std::shared_ptr<BusEventHub> events,
                                   std::shared_ptr<GenericClaims> claims)
    : model_(std::move(device.model)),
      presence_(std::move(device.presence)),
      events_(std::move(events)),
      claims_(std::move(claims)),
      name_(std::move(device.name)),
      session_(presence_->session.load()),
      bound_to_generic_(!IsLegacyClass(device.interface_class)) {}

SimUsbDeviceFile::~SimUsbDeviceFile() { claims_->Release(name_, session_); }

std::unique_ptr<platform::WinUsbInterface> SimUsbDeviceFile::Initialize() {
  if (!presence_->Alive(session_)) {
    platform::SetLastError(platform::ERROR_DEVICE_NOT_CONNECTED);
    return nullptr;
  }
  if (!bound_to_generic_) {
    // The legacy driver serves this device; the generic driver cannot.
    platform::SetLastError(platform::ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (initialized_) {
    platform::SetLastError(platform::ERROR_BUSY);
    return nullptr;
  }
  // Nothing resets this flag, so destroying the interface does not permit a second Initialize on
  // the same file.
  initialized_ = true;
  return std::make_unique<SimWinUsbInterface>(model_, presence_, session_, events_);
}

}  // namespace sim
