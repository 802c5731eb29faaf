// The generic USB interface on the system's generic driver (WinUSB): an
// interface handle from WinUsb_Initialize on a file opened for overlapped
// I/O.
//
// Time limits as on every backend, so that nothing blocks the window for
// good: a control transfer is ended by the control pipe's policy after 5 s
// and given up (cancelled) if the driver has not ended it a second later; a
// bulk or interrupt transfer is moved in chunks and returns what it moved
// once a whole second has passed without any progress (each chunk waits at
// most that long, then is cancelled). The bulk pipes keep the driver's
// default of no time-out, because a pipe policy would end the overlapped
// reads of a stream as well: those have no time limit and end when they
// complete or are aborted. Every wait is bounded, also when the wait or the
// cancellation itself fails (platform/win/bounded_io.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/generic_usb.h"
#include "platform/win/win_file_handle.h"
#include "platform/win/winusb_overlapped_reads.h"

namespace platform {

class NativeWinUsbInterface : public WinUsbInterface {
 public:
  // How long the interface's end waits for the reads in flight after
  // aborting them, and again after freeing the handle, in ms.
  static constexpr uint32_t kCloseWaitMs = 2000;

  // Takes ownership of `usb` (a WINUSB_INTERFACE_HANDLE of `file`).
  NativeWinUsbInterface(std::shared_ptr<WinFileHandle> file, void* usb);
  // Aborts and completes pending reads, then frees the interface handle.
  // Bounded: reads the system does not end are completed as cancelled and
  // detached from their records (see WinUsbOverlappedReads::Detach).
  ~NativeWinUsbInterface() override;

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
  // Chunked bulk or interrupt transfer in either direction.
  bool PipeTransfer(uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                    uint32_t* transferred, bool in);
  // Gives the interface handle back (aborting the reads first); null from
  // then on, so every call fails.
  void Release();
  // Sets the last error from `error` for the attempt `what` on this device.
  void Fail(uint32_t error, const char* what) const;

  std::shared_ptr<WinFileHandle> file_;
  void* usb_;
  // Owned; left allocated (detached) when the system never ends a read.
  WinUsbOverlappedReads* reads_;
};

}  // namespace platform
