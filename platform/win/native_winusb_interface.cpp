#include "platform/win/native_winusb_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/last_error.h"
#include "platform/overlapped.h"
#include "platform/win/win_errors.h"
#include "platform/win/bounded_io.h"
#include "platform/win/system_calls.h"

namespace platform {

namespace {

using generic_usb::kBulkChunkBytes;
using generic_usb::kControlTimeoutMs;
using generic_usb::kDirectionIn;
using generic_usb::kNoProgressTimeoutMs;
constexpr uint8_t kControlPipe = 0x00;
// What the driver may take beyond the control pipe's policy to end a
// transfer it has timed out.
constexpr uint32_t kControlMarginMs = 1000;

}  // namespace

NativeWinUsbInterface::NativeWinUsbInterface(std::shared_ptr<WinFileHandle> file,
                                             void* usb)
    : file_(std::move(file)),
      usb_(usb),
      reads_(new WinUsbOverlappedReads(usb, file_->get())) {
  // Set, so it holds whatever the driver's configuration says; a failure
  // leaves the driver's default, which is the same.
  ULONG timeout = kControlTimeoutMs;
  (void)win::sys::WinUsb_SetPipePolicy(usb_, kControlPipe, PIPE_TRANSFER_TIMEOUT,
                                       sizeof(timeout), &timeout);
  // Letting go of the device (the system asks to remove it) frees the
  // interface handle before the file closes; calls fail from then on.
  file_->SetReleaseHook([this] { Release(); });
}

void NativeWinUsbInterface::Release() {
  if (usb_ == nullptr) return;
  // As at the end: the reads end (bounded) before the handle goes.
  for (uint8_t pipe : reads_->PipesInFlight()) win::sys::WinUsb_AbortPipe(usb_, pipe);
  if (!reads_->WaitForAll(kCloseWaitMs)) {
    reads_->CancelAll();
    reads_->WaitForAll(kCloseWaitMs);
  }
  win::sys::WinUsb_Free(usb_);
  usb_ = nullptr;
}

NativeWinUsbInterface::~NativeWinUsbInterface() {
  file_->SetReleaseHook(nullptr);
  bool aborted = true;
  if (usb_ != nullptr) {
    for (uint8_t pipe : reads_->PipesInFlight())
      aborted = win::sys::WinUsb_AbortPipe(usb_, pipe) && aborted;
  }
  // A failed abort leaves the reads running: each is cancelled on its own.
  if (!aborted) reads_->CancelAll();
  bool ended = reads_->WaitForAll(kCloseWaitMs);
  // Freeing the interface handle ends what is still running.
  if (usb_ != nullptr) win::sys::WinUsb_Free(usb_);
  if (!ended) ended = reads_->WaitForAll(kCloseWaitMs);
  if (ended) {
    delete reads_;
  } else {
    // The system has not ended a read: its record and event stay allocated
    // with the object, and its caller's record is completed now and never
    // touched again.
    reads_->Detach();
  }
}

void NativeWinUsbInterface::Fail(uint32_t error, const char* what) const {
  win_errors::Set(error, std::string(what) + " on " + file_->description());
}

bool NativeWinUsbInterface::GetDescriptor(uint8_t type, uint8_t index,
                                          uint16_t language_id,
                                          uint8_t* buffer, uint32_t length,
                                          uint32_t* transferred) {
  ULONG moved = 0;
  if (!win::sys::WinUsb_GetDescriptor(usb_, type, index, language_id, buffer, length,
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
  const WINUSB_SETUP_PACKET packet{setup.RequestType, setup.Request, setup.Value,
                                   setup.Index, setup.Length};
  // Overlapped, so the wait is bounded and the window answers meanwhile;
  // the data stage runs in the transfer's own buffer.
  auto io = std::make_unique<win::OverlappedIo>();
  io->buffer.assign(setup.Length, 0);
  const bool out = (setup.RequestType & kDirectionIn) == 0;
  if (out && setup.Length > 0) std::memcpy(io->buffer.data(), buffer, setup.Length);
  win::BoundedIo steps;
  steps.start = [&](win::OverlappedIo& running) {
    return win::sys::WinUsb_ControlTransfer(usb_, packet, running.buffer.data(),
                                            setup.Length, nullptr, &running.overlapped);
  };
  steps.result = [&](win::OverlappedIo& ended, DWORD* moved) {
    return win::sys::WinUsb_GetOverlappedResult(usb_, &ended.overlapped, moved, FALSE);
  };
  steps.cancel_wider = [&] { win::sys::WinUsb_AbortPipe(usb_, kControlPipe); };
  const win::IoOutcome outcome =
      win::RunBoundedIo(*file_, io, kControlTimeoutMs + kControlMarginMs, steps);
  // Ended by the bound rather than by the pipe's policy: a time-out too.
  const DWORD error = outcome.timed_out && outcome.error == ERROR_OPERATION_ABORTED
                          ? static_cast<DWORD>(ERROR_SEM_TIMEOUT)
                          : outcome.error;
  if (error != ERROR_SUCCESS) {
    char what[64];
    std::snprintf(what, sizeof(what), "The control request 0x%02X 0x%02X",
                  setup.RequestType, setup.Request);
    Fail(error, what);
    return false;
  }
  const uint32_t moved = std::min<uint32_t>(outcome.moved, setup.Length);
  if (!out && moved > 0) std::memcpy(buffer, io->buffer.data(), moved);
  if (transferred != nullptr) *transferred = moved;
  return true;
}

bool NativeWinUsbInterface::SetCurrentAlternateSetting(uint8_t setting) {
  if (!win::sys::WinUsb_SetCurrentAlternateSetting(usb_, setting)) {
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
  if (!win::sys::WinUsb_GetCurrentAlternateSetting(usb_, &current)) {
    Fail(::GetLastError(), "Reading the alternate setting");
    return false;
  }
  *setting = current;
  return true;
}

bool NativeWinUsbInterface::QueryInterfaceSettings(
    uint8_t alternate_setting, UsbInterfaceDescriptor* descriptor) {
  USB_INTERFACE_DESCRIPTOR d{};
  if (!win::sys::WinUsb_QueryInterfaceSettings(usb_, alternate_setting, &d)) {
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
  if (!win::sys::WinUsb_QueryPipe(usb_, alternate_setting, pipe_index, &pipe)) {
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
  win::BoundedIo steps;
  steps.start = [&](win::OverlappedIo& running) {
    const auto size = static_cast<ULONG>(running.buffer.size());
    return in ? win::sys::WinUsb_ReadPipe(usb_, pipe_id, running.buffer.data(), size,
                                          nullptr, &running.overlapped)
              : win::sys::WinUsb_WritePipe(usb_, pipe_id, running.buffer.data(), size,
                                           nullptr, &running.overlapped);
  };
  steps.result = [&](win::OverlappedIo& ended, DWORD* moved) {
    return win::sys::WinUsb_GetOverlappedResult(usb_, &ended.overlapped, moved, FALSE);
  };
  steps.cancel_wider = [&] { win::sys::WinUsb_AbortPipe(usb_, pipe_id); };
  uint32_t total = 0;
  bool ok = true;
  do {
    const uint32_t chunk = std::min(length - total, kBulkChunkBytes);
    // Each chunk in a buffer of its own, copied in or out around it.
    auto io = std::make_unique<win::OverlappedIo>();
    io->buffer.assign(buffer + total, buffer + total + chunk);
    const win::IoOutcome outcome = win::RunBoundedIo(*file_, io, kNoProgressTimeoutMs, steps);
    const uint32_t moved = io ? std::min<uint32_t>(outcome.moved, chunk) : 0;
    if (in && moved > 0) std::memcpy(buffer + total, io->buffer.data(), moved);
    total += moved;
    // A chunk that made no progress for the whole time and was cancelled
    // ends the transfer with what it moved; a cancelled chunk that moved
    // something lets the next one try.
    if (outcome.timed_out && !outcome.left_running &&
        outcome.error == ERROR_OPERATION_ABORTED) {
      if (moved == 0) break;
      continue;
    }
    if (outcome.error != ERROR_SUCCESS) {
      Fail(outcome.error, what);
      ok = false;
      break;
    }
    if (moved < chunk) break;  // short packet: the device ended it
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
  if (usb_ == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE, "The USB device was given up at the system's request.");
    return false;
  }
  if (!reads_->Start(pipe_id, buffer, length, overlapped)) return false;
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
  if (!win::sys::WinUsb_AbortPipe(usb_, pipe_id)) {
    Fail(::GetLastError(), "Aborting the pipe's transfers");
    return false;
  }
  // Bounded: a read the abort did not end is cancelled on its own.
  if (reads_->WaitForPipe(pipe_id, kCloseWaitMs)) return true;
  reads_->CancelPipe(pipe_id);
  if (reads_->WaitForPipe(pipe_id, kCloseWaitMs)) return true;
  Fail(ERROR_SEM_TIMEOUT, "Ending the pipe's reads");
  return false;
}

bool NativeWinUsbInterface::ResetPipe(uint8_t pipe_id) {
  if (!win::sys::WinUsb_ResetPipe(usb_, pipe_id)) {
    Fail(::GetLastError(), "Resetting the pipe");
    return false;
  }
  return true;
}

bool NativeWinUsbInterface::FlushPipe(uint8_t pipe_id) {
  if (!win::sys::WinUsb_FlushPipe(usb_, pipe_id)) {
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
  if (status != STATUS_PENDING) reads_->AwaitCompletionsInProgress();
  return OverlappedResult(*overlapped, status, transferred,
                          file_->description());
}

}  // namespace platform
