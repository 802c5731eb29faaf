// The generic USB interface on the system's generic driver (WinUSB): an
// interface handle from WinUsb_Initialize on a file opened for overlapped
// I/O.
//
// Time limits as on every backend, so that nothing blocks the window for
// good: a control transfer gives up after 5 s (the pipe policy of the
// control pipe); a bulk or interrupt transfer is moved in chunks and returns
// what it moved once a whole second has passed without any progress (each
// chunk waits at most that long, then is cancelled). The bulk pipes keep
// the driver's default of no time-out, because a pipe policy would end the
// overlapped reads of a stream as well: those have no time limit and end
// when they complete or are aborted.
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
  // Takes ownership of `usb` (a WINUSB_INTERFACE_HANDLE of `file`).
  NativeWinUsbInterface(std::shared_ptr<WinFileHandle> file, void* usb);
  // Aborts and completes pending reads, then frees the interface handle.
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
  struct ChunkOutcome {
    uint32_t error = 0;  // the system error; 0 when the chunk completed
    uint32_t moved = 0;
    bool timed_out = false;
  };

  // Chunked bulk or interrupt transfer in either direction.
  bool PipeTransfer(uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                    uint32_t* transferred, bool in);
  ChunkOutcome RunChunk(uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                        bool in, void* event);
  // Sets the last error from `error` for the attempt `what` on this device.
  void Fail(uint32_t error, const char* what) const;

  std::shared_ptr<WinFileHandle> file_;
  void* usb_;
  WinUsbOverlappedReads reads_;
};

}  // namespace platform
