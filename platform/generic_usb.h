// The generic user-mode USB driver: the interface path opened for overlapped
// I/O, then initialised as a USB interface handle (CreateFileW +
// WinUsb_Initialize), with the WinUSB operations the system uses. Every call
// returns false with the last error set on failure.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/overlapped.h"
#include "platform/types.h"

namespace platform {

// The 8-byte setup packet of a control transfer.
struct UsbSetupPacket {
  uint8_t RequestType;
  uint8_t Request;
  uint16_t Value;
  uint16_t Index;
  uint16_t Length;
};

// USB standard interface descriptor (9 bytes).
#pragma pack(push, 1)
struct UsbInterfaceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
};
#pragma pack(pop)
static_assert(sizeof(UsbInterfaceDescriptor) == 9);

enum UsbPipeType : uint8_t {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

struct PipeInformation {
  UsbPipeType PipeType;
  uint8_t PipeId;  // endpoint address, bit 7 set for IN
  uint16_t MaximumPacketSize;
  uint8_t Interval;
};

// What every backend's generic driver holds to, so that a device behaves the
// same on each system.
namespace generic_usb {
// The time-out of a control transfer (the generic driver's default, set
// explicitly where a configuration could change it).
inline constexpr uint32_t kControlTimeoutMs = 5000;
// A bulk transfer that moves nothing for this long returns what it moved.
inline constexpr uint32_t kNoProgressTimeoutMs = 1000;
// Bytes per bulk chunk: a multiple of every bulk packet size, and small
// enough to finish well within the no-progress time at any speed.
inline constexpr uint32_t kBulkChunkBytes = 16 * 1024;
// Bit 7 of an endpoint address or a request type: device to host.
inline constexpr uint8_t kDirectionIn = 0x80;
}  // namespace generic_usb

class WinUsbInterface {
 public:
  // Destruction is WinUsb_Free: pending overlapped reads are cancelled and
  // completed (STATUS_CANCELLED) before it returns.
  virtual ~WinUsbInterface() = default;

  virtual bool GetDescriptor(uint8_t type, uint8_t index, uint16_t language_id,
                             uint8_t* buffer, uint32_t length,
                             uint32_t* transferred) = 0;
  // Synchronous control transfer; data stage in `buffer` (setup.Length bytes
  // at most, direction from bit 7 of RequestType).
  virtual bool ControlTransfer(const UsbSetupPacket& setup, uint8_t* buffer,
                               uint32_t length, uint32_t* transferred) = 0;
  virtual bool SetCurrentAlternateSetting(uint8_t setting) = 0;
  virtual bool GetCurrentAlternateSetting(uint8_t* setting) = 0;
  virtual bool QueryInterfaceSettings(uint8_t alternate_setting,
                                      UsbInterfaceDescriptor* descriptor) = 0;
  virtual bool QueryPipe(uint8_t alternate_setting, uint8_t pipe_index,
                         PipeInformation* info) = 0;
  // Synchronous when `overlapped` is null. With a record: starts the read
  // and returns false with ERROR_IO_PENDING (the record's Internal is
  // STATUS_PENDING until it completes); any other error means it did not
  // start.
  virtual bool ReadPipe(uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                        uint32_t* transferred, Overlapped* overlapped) = 0;
  virtual bool WritePipe(uint8_t pipe_id, const uint8_t* buffer,
                         uint32_t length, uint32_t* transferred) = 0;
  // Cancels every pending transfer of the pipe; they complete with
  // STATUS_CANCELLED before this returns.
  virtual bool AbortPipe(uint8_t pipe_id) = 0;
  virtual bool ResetPipe(uint8_t pipe_id) = 0;
  virtual bool FlushPipe(uint8_t pipe_id) = 0;
  // The outcome of an overlapped read (see OverlappedResult). With `wait`
  // true it first blocks, on real time, until the read has ended. The count
  // is written only for a read that succeeded.
  virtual bool GetOverlappedResult(Overlapped* overlapped,
                                   uint32_t* transferred, bool wait) = 0;
};

// The interface path opened as a file for overlapped I/O.
class UsbDeviceFile {
 public:
  virtual ~UsbDeviceFile() = default;  // CloseHandle
  // WinUsb_Initialize. Null with the last error set on failure.
  virtual std::unique_ptr<WinUsbInterface> Initialize() = 0;
};

class GenericUsb {
 public:
  virtual ~GenericUsb() = default;
  // Opens the path (any case). Null with the last error set on failure.
  virtual std::unique_ptr<UsbDeviceFile> Open(const UnicodeString& path) = 0;
};

}  // namespace platform
