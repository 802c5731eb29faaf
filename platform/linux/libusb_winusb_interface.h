// The generic USB interface (WinUSB's operations) on a libusb handle whose
// interface 0 is claimed.
//
// Time limits, so that nothing blocks the window for good: a control
// transfer gives up after 5 s (the generic driver's default); a bulk or
// interrupt transfer is moved in chunks and returns what it moved once a
// whole second has passed without any progress. Overlapped reads have no
// time limit; they end when they complete or are aborted.
#pragma once

#include <libusb.h>

#include <atomic>
#include <memory>

#include "platform/generic_usb.h"
#include "platform/linux/libusb_device_handle.h"
#include "platform/linux/libusb_transfers.h"

namespace platform {

class LibusbWinUsbInterface : public WinUsbInterface {
 public:
  // Takes ownership of `config` (the device's configuration descriptor).
  LibusbWinUsbInterface(std::shared_ptr<LibusbDeviceHandle> handle,
                        libusb_config_descriptor* config);
  // Cancels and completes pending reads, then releases the handle.
  ~LibusbWinUsbInterface() override;

  bool GetDescriptor(uint8_t type, uint8_t index, uint16_t language_id,
                     uint8_t* buffer, uint32_t length,
                     uint32_t* transferred) override;
  bool ControlTransfer(const UsbSetupPacket& setup, uint8_t* buffer,
                       uint32_t length, uint32_t* transferred) override;
  bool SetCurrentAlternateSetting(uint8_t setting) override;
  bool GetCurrentAlternateSetting(uint8_t* setting) override;
  bool QueryInterfaceSettings(uint8_t alternate_setting,
                              UsbInterfaceDescriptor* descriptor) override;
  bool QueryPipe(uint8_t alternate_setting, uint8_t pipe_index,
                 PipeInformation* info) override;
  bool ReadPipe(uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                uint32_t* transferred, Overlapped* overlapped) override;
  bool WritePipe(uint8_t pipe_id, const uint8_t* buffer, uint32_t length,
                 uint32_t* transferred) override;
  bool AbortPipe(uint8_t pipe_id) override;
  bool ResetPipe(uint8_t pipe_id) override;
  bool FlushPipe(uint8_t pipe_id) override;
  bool GetOverlappedResult(Overlapped* overlapped, uint32_t* transferred,
                           bool wait) override;

 private:
  const libusb_interface_descriptor* FindSetting(uint8_t alternate_setting) const;
  // The endpoint `pipe_id` of the selected setting, or null (last error set).
  const libusb_endpoint_descriptor* FindPipe(uint8_t pipe_id) const;
  // Chunked bulk or interrupt transfer in either direction.
  bool PipeTransfer(uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                    uint32_t* transferred, bool in);
  std::string Describe(const std::string& what) const;

  std::shared_ptr<LibusbDeviceHandle> handle_;
  libusb_config_descriptor* config_;
  // Read by the pipe buffers' reader threads when they restart reads.
  std::atomic<uint8_t> alternate_setting_{0};
  LibusbTransfers transfers_;
};

}  // namespace platform
