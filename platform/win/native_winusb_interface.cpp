#include "platform/win/native_winusb_interface.h"

#include <algorithm>
#include <cstdio>

#include "platform/last_error.h"
#include "platform/overlapped.h"
#include "platform/win/win_errors.h"
#include "platform/win/windows_api.h"

namespace platform {

namespace {

using generic_usb::kBulkChunkBytes;
using generic_usb::kControlTimeoutMs;
using generic_usb::kDirectionIn;
using generic_usb::kNoProgressTimeoutMs;
constexpr uint8_t kControlPipe = 0x00;

struct EventCloser {
  void operator()(void* event) const { ::CloseHandle(event); }
};
using EventHandle = std::unique_ptr<void, EventCloser>;

}  // namespace

NativeWinUsbInterface::NativeWinUsbInterface(std::shared_ptr<WinFileHandle> file,
                                             void* usb)
    : file_(std::move(file)), usb_(usb), reads_(usb, file_->get()) {
  // Set, so it holds whatever the driver's configuration says; a failure
  // leaves the driver's default, which is the same.
  ULONG timeout = kControlTimeoutMs;
  (void)::WinUsb_SetPipePolicy(usb_, kControlPipe, PIPE_TRANSFER_TIMEOUT,
                               sizeof(timeout), &timeout);
}

NativeWinUsbInterface::~NativeWinUsbInterface() {
  for (uint8_t pipe : reads_.PipesInFlight()) ::WinUsb_AbortPipe(usb_, pipe);
  reads_.WaitForAll();
  ::WinUsb_Free(usb_);
}

void NativeWinUsbInterface::Fail(uint32_t error, const char* what) const {
  win_errors::Set(error, std::string(what) + " on " + file_->description());
}

bool NativeWinUsbInterface::GetDescriptor(uint8_t type, uint8_t index,
                                          uint16_t language_id,
                                          uint8_t* buffer, uint32_t length,
                                          uint32_t* transferred) {
  ULONG moved = 0;
  if (!::WinUsb_GetDescriptor(usb_, type, index, language_id, buffer, length,
                              &moved)) {
    Fail(::GetLastError(), "Reading a descriptor");
    return false;
  }
  if (transferred != nullptr) *transferred = moved;
  return true;
}

bool NativeWinUsbInterface::ControlTransfer(const UsbSetupPacket& setup,
                                            uint8_t* buffer, uint32_t length,
                                            uint32_t* transferred) {
  if (setup.Length > 0 && (buffer == nullptr || length < setup.Length)) {
    SetLastError(ERROR_INVALID_PARAMETER,
                 "The control transfer's buffer is smaller than its length.");
    return false;
  }
  WINUSB_SETUP_PACKET packet{setup.RequestType, setup.Request, setup.Value,
                             setup.Index, setup.Length};
  ULONG moved = 0;
  if (!::WinUsb_ControlTransfer(usb_, packet, buffer, setup.Length, &moved,
                                nullptr)) {
    const DWORD error = ::GetLastError();
    char what[64];
    std::snprintf(what, sizeof(what), "The control request 0x%02X 0x%02X",
                  setup.RequestType, setup.Request);
    Fail(error, what);
    return false;
  }
  if (transferred != nullptr)
    *transferred = std::min<uint32_t>(moved, setup.Length);
  return true;
}

bool NativeWinUsbInterface::SetCurrentAlternateSetting(uint8_t setting) {
  if (!::WinUsb_SetCurrentAlternateSetting(usb_, setting)) {
    Fail(::GetLastError(), "Selecting the alternate setting");
    return false;
  }
  return true;
}

bool NativeWinUsbInterface::GetCurrentAlternateSetting(uint8_t* setting) {
  if (setting == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  UCHAR current = 0;
  if (!::WinUsb_GetCurrentAlternateSetting(usb_, &current)) {
    Fail(::GetLastError(), "Reading the alternate setting");
    return false;
  }
  *setting = current;
  return true;
}

bool NativeWinUsbInterface::QueryInterfaceSettings(
    uint8_t alternate_setting, UsbInterfaceDescriptor* descriptor) {
  USB_INTERFACE_DESCRIPTOR d{};
  if (!::WinUsb_QueryInterfaceSettings(usb_, alternate_setting, &d)) {
    // ERROR_NO_MORE_ITEMS for a setting the interface does not have.
    SetLastError(::GetLastError());
    return false;
  }
  if (descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *descriptor = UsbInterfaceDescriptor{
      d.bLength,           d.bDescriptorType,  d.bInterfaceNumber,
      d.bAlternateSetting, d.bNumEndpoints,    d.bInterfaceClass,
      d.bInterfaceSubClass, d.bInterfaceProtocol, d.iInterface};
  return true;
}

bool NativeWinUsbInterface::QueryPipe(uint8_t alternate_setting,
                                      uint8_t pipe_index,
                                      PipeInformation* info) {
  WINUSB_PIPE_INFORMATION pipe{};
  if (!::WinUsb_QueryPipe(usb_, alternate_setting, pipe_index, &pipe)) {
    // ERROR_NO_MORE_ITEMS past the setting's last endpoint.
    SetLastError(::GetLastError());
    return false;
  }
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  info->PipeType = static_cast<UsbPipeType>(pipe.PipeType);
  info->PipeId = pipe.PipeId;
  info->MaximumPacketSize = pipe.MaximumPacketSize;
  info->Interval = pipe.Interval;
  return true;
}

NativeWinUsbInterface::ChunkOutcome NativeWinUsbInterface::RunChunk(
    uint8_t pipe_id, uint8_t* buffer, uint32_t length, bool in, void* event) {
  ChunkOutcome outcome;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ::ResetEvent(event);
  const BOOL done =
      in ? ::WinUsb_ReadPipe(usb_, pipe_id, buffer, length, nullptr, &overlapped)
         : ::WinUsb_WritePipe(usb_, pipe_id, buffer, length, nullptr,
                              &overlapped);
  if (!done) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) {
      outcome.error = error;
      return outcome;
    }
  }
  if (::WaitForSingleObject(event, kNoProgressTimeoutMs) == WAIT_TIMEOUT) {
    outcome.timed_out = true;
    ::CancelIoEx(file_->get(), &overlapped);
  }
  // Waits for the end, also of a cancelled chunk: the buffer and the record
  // are in use until then.
  DWORD moved = 0;
  if (!::WinUsb_GetOverlappedResult(usb_, &overlapped, &moved, TRUE))
    outcome.error = ::GetLastError();
  outcome.moved = moved;
  return outcome;
}

bool NativeWinUsbInterface::PipeTransfer(uint8_t pipe_id, uint8_t* buffer,
                                         uint32_t length,
                                         uint32_t* transferred, bool in) {
  if (((pipe_id & kDirectionIn) != 0) != in) {
    SetLastError(ERROR_INVALID_PARAMETER,
                 "The pipe's direction does not match the transfer.");
    return false;
  }
  if (buffer == nullptr && length > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const char* what = in ? "Reading the pipe" : "Writing the pipe";
  EventHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    Fail(::GetLastError(), what);
    return false;
  }
  uint32_t total = 0;
  bool ok = true;
  do {
    const uint32_t chunk = std::min(length - total, kBulkChunkBytes);
    const ChunkOutcome outcome =
        RunChunk(pipe_id, buffer + total, chunk, in, event.get());
    total += std::min(outcome.moved, chunk);
    if (outcome.timed_out && outcome.error == ERROR_OPERATION_ABORTED) {
      if (outcome.moved == 0) break;  // a whole second without progress
      continue;
    }
    if (outcome.error != ERROR_SUCCESS) {
      Fail(outcome.error, what);
      ok = false;
      break;
    }
    if (outcome.moved < chunk) break;  // short packet: the device ended it
  } while (total < length);
  if (transferred != nullptr) *transferred = total;
  return ok;
}

bool NativeWinUsbInterface::ReadPipe(uint8_t pipe_id, uint8_t* buffer,
                                     uint32_t length, uint32_t* transferred,
                                     Overlapped* overlapped) {
  if (overlapped == nullptr)
    return PipeTransfer(pipe_id, buffer, length, transferred, true);
  if ((pipe_id & kDirectionIn) == 0 || (buffer == nullptr && length > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!reads_.Start(pipe_id, buffer, length, overlapped)) return false;
  SetLastError(ERROR_IO_PENDING);
  return false;
}

bool NativeWinUsbInterface::WritePipe(uint8_t pipe_id, const uint8_t* buffer,
                                      uint32_t length, uint32_t* transferred) {
  // The driver takes a non-const buffer for both directions; OUT data is
  // only read.
  return PipeTransfer(pipe_id, const_cast<uint8_t*>(buffer), length,
                      transferred, false);
}

bool NativeWinUsbInterface::AbortPipe(uint8_t pipe_id) {
  if (!::WinUsb_AbortPipe(usb_, pipe_id)) {
    Fail(::GetLastError(), "Aborting the pipe's transfers");
    return false;
  }
  reads_.WaitForPipe(pipe_id);
  return true;
}

bool NativeWinUsbInterface::ResetPipe(uint8_t pipe_id) {
  if (!::WinUsb_ResetPipe(usb_, pipe_id)) {
    Fail(::GetLastError(), "Resetting the pipe");
    return false;
  }
  return true;
}

bool NativeWinUsbInterface::FlushPipe(uint8_t pipe_id) {
  if (!::WinUsb_FlushPipe(usb_, pipe_id)) {
    Fail(::GetLastError(), "Flushing the pipe");
    return false;
  }
  return true;
}

bool NativeWinUsbInterface::GetOverlappedResult(Overlapped* overlapped,
                                                uint32_t* transferred,
                                                bool wait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (wait) WaitWhilePending(*overlapped);
  const uint32_t status = overlapped->Internal.load(std::memory_order_acquire);
  // The completion may still be setting the record's event: once this
  // returns a final outcome the caller may destroy the record and its event.
  if (status != STATUS_PENDING) reads_.AwaitCompletionsInProgress();
  return OverlappedResult(*overlapped, status, transferred,
                          file_->description());
}

}  // namespace platform
