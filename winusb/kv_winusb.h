// KVWinUSB: carries the device object's driver command set (the legacy
// driver's I/O control codes and records) out with generic USB calls, for a
// device bound to the generic WinUSB driver. Owned by exactly one KVUSB while
// its driver is open; used only on that object's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/generic_usb.h"
#include "platform/types.h"
#include "usb/kv_export.h"
#include "winusb/pipe_buffer.h"

class KVUSB_API KVWinUSB {
 public:
  // Number of pipe numbers that can be mapped (endpoints after the fifth of
  // a setting are not reachable).
  static constexpr int kMaxPipes = 5;

  KVWinUSB();
  // Closes (as DoCloseDriver) before the pipe buffers go away.
  ~KVWinUSB();
  KVWinUSB(const KVWinUSB&) = delete;
  KVWinUSB& operator=(const KVWinUSB&) = delete;

  // Opens the interface path (system code page) for overlapped I/O and
  // initialises the generic USB interface on it, then sends the device's
  // open request. 0, or -1 when the path cannot be opened or initialised
  // (nothing stays open then).
  int DoOpenDevice(const AnsiString& path);
  // Ends every streaming pipe buffer, then releases the interface and the
  // file. Always 0.
  int DoCloseDriver();
  // Carries out one command code of the driver command set with the same
  // records and returned counts as the legacy driver. `failure_text` is not
  // used (the device object handles failures). 0, or -1 with the thread's
  // last error set by the failed call.
  int SendUSBCommand(uint32_t code, const void* in, uint32_t in_len, void* out,
                     uint32_t out_len, uint32_t* returned,
                     const char* failure_text);

  // The interface path opened as a file; null while closed.
  std::unique_ptr<platform::UsbDeviceFile> file_handle;
  // The generic USB interface on file_handle; null while closed.
  std::unique_ptr<platform::WinUsbInterface> interface_handle;
  // Alternate setting selected last; 0 at construction and after close.
  int32_t alternate_setting = 0;
  // Number of valid entries of pipe_ids (0 to kMaxPipes).
  int32_t pipe_count = 0;
  // Endpoint address of pipe numbers 0 to 4; entries at or beyond
  // pipe_count are never read.
  uint8_t pipe_ids[kMaxPipes] = {};
  // Streaming buffer of pipe numbers 0 to 4.
  PipeBuffer pipe_buffers[kMaxPipes];

 private:
  // True when `pipe` (the command's signed pipe number, as unsigned) is
  // mapped.
  bool IsValidPipe(uint32_t pipe) const;
  // The pipe number from the first 4 bytes of the input buffer; an
  // out-of-range value (also for a missing or short input) otherwise.
  static uint32_t PipeNumberOf(const void* in, uint32_t in_len);

  int GetDescriptor(uint8_t type, void* out, uint32_t out_len,
                    uint32_t* returned);
  int SetInterface(const void* in, uint32_t in_len);
  int VendorRequest(const void* in, uint32_t in_len, void* out,
                    uint32_t out_len, uint32_t* returned);
  int BulkRead(uint32_t pipe, void* out, uint32_t out_len, uint32_t* returned);
  int BulkWrite(uint32_t pipe, const void* out, uint32_t out_len,
                uint32_t* returned);
  int PipeControl(uint32_t code, uint32_t pipe);
  int VersionRequest(void* out, uint32_t out_len, uint32_t* returned);
  int StreamCommand(uint32_t code, uint32_t pipe, const void* in,
                    uint32_t in_len, void* out, uint32_t out_len,
                    uint32_t* returned);
  int StartStream(uint32_t pipe, const void* in, uint32_t in_len);
  int StreamRead(uint32_t pipe, void* out, uint32_t out_len,
                 uint32_t* returned);
  // Overflow, data count and stop-pending: one 32-bit answer.
  int StreamQuery(uint32_t code, uint32_t pipe, void* out, uint32_t out_len,
                  uint32_t* returned);
  void StopAllStreams();
  // Keeps the last error of a failed open, so the commands refused for want
  // of an interface report why there is none (a missing access right, a
  // device in use) instead of a bare invalid handle.
  void RememberOpenError();

  uint32_t open_error_code_ = 0;
  std::string open_error_text_;
};
