/*
 * Serves control, setting and pipe requests for one device session by calling the shared
 * DeviceModel. An overlapped read is marked pending and queued; CompleteAvailable then drains the
 * queue, both when a read is added and when the model signals IN data. CancelPending ends queued
 * reads early on an abort, a setting change, the device's departure or destruction. mutex_ guards
 * the queue and the selected setting, and completions run under it. Callers collect the outcome of
 * a queued read through GetOverlappedResult.
 */
#include "platform/sim/sim_winusb_interface.h"

#include <chrono>
#include <thread>

#include "platform/last_error.h"
#include "sim/device_protocol.h"

namespace sim {
namespace p = protocol;

SimWinUsbInterface::SimWinUsbInterface(std::shared_ptr<DeviceModel> model,
                                       std::shared_ptr<const DevicePresence> presence,
                                       uint64_t session, std::shared_ptr<BusEventHub> events)
    : model_(std::move(model)),
      presence_(std::move(presence)),
      session_(session),
      events_(std::move(events)),
      name_(model_->name()) {
  // CompleteAvailable needs mutex_ held, so the listener takes it. The mutex is not recursive:
  // code that already holds it must not cause this listener to run on the same thread.
  data_listener_ = model_->AddInDataListener([this] {
    std::lock_guard lock(mutex_);
    CompleteAvailable();
  });
  // Without this listener, reads waiting when the device leaves would stay pending, because
  // CompleteAvailable returns without completing anything once the session has ended.
  bus_listener_ = events_->Add([this](const BusEvent& event) {
    if (!event.arrived && event.name == name_) {
      CancelPending(true, 0, platform::STATUS_DEVICE_NOT_CONNECTED);
    }
  });
}

SimWinUsbInterface::~SimWinUsbInterface() {
  // Listeners first (this waits for a running one), then nothing can
  // complete a read any more except the cancellation here.
  model_->RemoveInDataListener(data_listener_);
  events_->Remove(bus_listener_);
  CancelPending(true, 0, platform::STATUS_CANCELLED);
}

bool SimWinUsbInterface::CheckAlive() const {
  if (presence_->Alive(session_)) return true;
  platform::SetLastError(platform::ERROR_DEVICE_NOT_CONNECTED);
  return false;
}

// Caller holds mutex_, because the lookup depends on setting_. Only endpoints of the selected
// setting match; a pipe of another setting fails as an invalid parameter.
bool SimWinUsbInterface::FindPipe(uint8_t pipe_id, EndpointInfo* endpoint) const {
  for (const EndpointInfo& ep : model_->Endpoints(setting_)) {
    if (ep.address == pipe_id) {
      *endpoint = ep;
      return true;
    }
  }
  platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
  return false;
}

bool SimWinUsbInterface::GetDescriptor(uint8_t type, uint8_t index, uint16_t language_id,
                                       uint8_t* buffer, uint32_t length, uint32_t* transferred) {
  // The descriptor type goes in the high byte of the value and the index in the low byte: type 3
  // with index 2 gives 0x0302. The length field has 16 bits, so a buffer of 70000 bytes asks for
  // 65535.
  const platform::UsbSetupPacket setup{p::kDirIn | p::kTypeStandard | p::kRecipientDevice,
                                       p::kGetDescriptor,
                                       static_cast<uint16_t>((type << 8) | index), language_id,
                                       static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF))};
  return ControlTransfer(setup, buffer, length, transferred);
}

bool SimWinUsbInterface::ControlTransfer(const platform::UsbSetupPacket& setup, uint8_t* buffer,
                                         uint32_t length, uint32_t* transferred) {
  if (!CheckAlive()) return false;
  // The model is given setup.Length, not the buffer's length, so the buffer must hold at least
  // that many bytes. A larger buffer is accepted, and a null one only when no data stage is asked
  // for.
  if (length < setup.Length || (buffer == nullptr && setup.Length > 0)) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  const int n = model_->Control(setup, buffer, setup.Length);
  if (n < 0) {
    platform::SetLastError(platform::ERROR_GEN_FAILURE);  // the device stalled
    return false;
  }
  if (transferred) *transferred = static_cast<uint32_t>(n);
  return true;
}

bool SimWinUsbInterface::SetCurrentAlternateSetting(uint8_t setting) {
  if (!CheckAlive()) return false;
  const platform::UsbSetupPacket setup{p::kTypeStandard | p::kRecipientInterface,
                                       p::kSetInterface, setting, 0, 0};
  // The device is asked first: if it refuses, the pending reads and the recorded setting stay as
  // they were.
  if (model_->Control(setup, nullptr, 0) < 0) {
    platform::SetLastError(platform::ERROR_GEN_FAILURE);
    return false;
  }
  // Selecting a setting ends the transfers of the pipes of the old one.
  CancelPending(true, 0, platform::STATUS_CANCELLED);
  // Taken only now because CancelPending locks mutex_ itself.
  std::lock_guard lock(mutex_);
  setting_ = setting;
  return true;
}

bool SimWinUsbInterface::GetCurrentAlternateSetting(uint8_t* setting) {
  if (!CheckAlive()) return false;
  std::lock_guard lock(mutex_);
  if (setting) *setting = setting_;
  return true;
}

bool SimWinUsbInterface::QueryInterfaceSettings(uint8_t alternate_setting,
                                                platform::UsbInterfaceDescriptor* descriptor) {
  if (!CheckAlive()) return false;
  // Settings count from 0, so with two settings 0 and 1 succeed and 2 reports ERROR_NO_MORE_ITEMS,
  // which lets a caller enumerate until it fails.
  if (alternate_setting >= model_->AlternateSettingCount() || descriptor == nullptr) {
    platform::SetLastError(platform::ERROR_NO_MORE_ITEMS);
    return false;
  }
  // The descriptor is put together here rather than read from the device. Its endpoint count
  // belongs to the setting asked for, which need not be the selected one.
  const auto endpoints = model_->Endpoints(alternate_setting);
  *descriptor = {9, p::kDescriptorInterface, 0, alternate_setting,
                 static_cast<uint8_t>(endpoints.size()), 0xFF, 0, 0, 0};
  return true;
}

bool SimWinUsbInterface::QueryPipe(uint8_t alternate_setting, uint8_t pipe_index,
                                   platform::PipeInformation* info) {
  if (!CheckAlive()) return false;
  const auto endpoints = model_->Endpoints(alternate_setting);
  // Index is a position in the endpoint list, not a pipe address; the address to use with ReadPipe
  // or WritePipe is returned in PipeId.
  if (pipe_index >= endpoints.size() || info == nullptr) {
    platform::SetLastError(platform::ERROR_NO_MORE_ITEMS);
    return false;
  }
  const EndpointInfo& ep = endpoints[pipe_index];
  info->PipeType = static_cast<platform::UsbPipeType>(ep.TransferType());
  info->PipeId = ep.address;
  info->MaximumPacketSize = ep.max_packet_size;
  info->Interval = ep.interval;
  return true;
}

bool SimWinUsbInterface::ReadPipe(uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                                  uint32_t* transferred, platform::Overlapped* overlapped) {
  if (!CheckAlive()) return false;
  EndpointInfo endpoint;
  {
    // The lock covers just the lookup, which copies the endpoint out. It has to be released before
    // the overlapped branch below locks mutex_ again.
    std::lock_guard lock(mutex_);
    if (!FindPipe(pipe_id, &endpoint)) return false;
  }
  if (!endpoint.IsIn() || endpoint.TransferType() != kTransferBulk ||
      (buffer == nullptr && length > 0)) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (overlapped != nullptr) {
    // The record must read as pending before it is queued. CompleteAvailable may finish it at
    // once, and a later store of STATUS_PENDING would overwrite that result and leave a waiter
    // stuck.
    overlapped->InternalHigh.store(0, std::memory_order_relaxed);
    overlapped->Internal.store(platform::STATUS_PENDING, std::memory_order_release);
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({pipe_id, buffer, length, overlapped});
      CompleteAvailable();
    }
    // Reported even if the read has just completed above, so an overlapped read has one path for
    // the caller: this error, then GetOverlappedResult. `transferred` is not written here.
    platform::SetLastError(platform::ERROR_IO_PENDING);
    return false;
  }
  // Synchronous: wait in real time for the device to send something.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncReadTimeoutMs);
  while (true) {
    const int n = model_->BulkIn(pipe_id, buffer, length);
    // Any data ends the wait, even fewer bytes than asked for: 5 bytes for a 64-byte buffer return
    // 5. A zero-length read returns on the first pass.
    if (n > 0 || length == 0) {
      if (transferred) *transferred = static_cast<uint32_t>(n);
      return true;
    }
    // Checked on every round after the data attempt, so a departing device ends the wait before
    // the deadline does.
    if (!CheckAlive()) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      platform::SetLastError(platform::ERROR_SEM_TIMEOUT);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool SimWinUsbInterface::WritePipe(uint8_t pipe_id, const uint8_t* buffer, uint32_t length,
                                   uint32_t* transferred) {
  if (!CheckAlive()) return false;
  EndpointInfo endpoint;
  {
    std::lock_guard lock(mutex_);
    if (!FindPipe(pipe_id, &endpoint)) return false;
  }
  if (endpoint.IsIn() || endpoint.TransferType() != kTransferBulk ||
      (buffer == nullptr && length > 0)) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  const int n = model_->BulkOut(pipe_id, buffer, length);
  if (n < 0) {
    platform::SetLastError(platform::ERROR_GEN_FAILURE);
    return false;
  }
  if (transferred) *transferred = static_cast<uint32_t>(n);
  return true;
}

bool SimWinUsbInterface::AbortPipe(uint8_t pipe_id) {
  {
    std::lock_guard lock(mutex_);
    EndpointInfo endpoint;
    if (!FindPipe(pipe_id, &endpoint)) return false;
  }
  // CancelPending takes mutex_ itself, hence the closed scope above.
  CancelPending(false, pipe_id, platform::STATUS_CANCELLED);
  // The presence check comes last so that reads are cancelled even when the device is gone; the
  // call then still returns false.
  return CheckAlive();
}

bool SimWinUsbInterface::ResetPipe(uint8_t pipe_id) {
  if (!CheckAlive()) return false;
  std::lock_guard lock(mutex_);
  EndpointInfo endpoint;
  // Nothing is sent to the device and queued reads stay queued; the result only tells whether the
  // pipe exists in the selected setting.
  return FindPipe(pipe_id, &endpoint);
}

bool SimWinUsbInterface::FlushPipe(uint8_t pipe_id) { return ResetPipe(pipe_id); }

bool SimWinUsbInterface::GetOverlappedResult(platform::Overlapped* overlapped,
                                             uint32_t* transferred, bool wait) {
  if (overlapped == nullptr) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (wait) platform::WaitWhilePending(*overlapped);
  // The status is loaded once and handed on, so the decision to pass through mutex_ and the
  // reported outcome rest on the same value.
  const uint32_t status = overlapped->Internal.load(std::memory_order_acquire);
  if (status != platform::STATUS_PENDING) {
    // Completions run under mutex_ up to and including setting the event:
    // once this returns a final outcome the caller may destroy the record
    // and its event.
    std::lock_guard lock(mutex_);
  }
  return platform::OverlappedResult(*overlapped, status, transferred);
}

std::size_t SimWinUsbInterface::PendingReads() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// Caller holds mutex_. Reads complete strictly in the order they started.
void SimWinUsbInterface::CompleteAvailable() {
  while (!pending_.empty()) {
    const PendingRead& read = pending_.front();
    if (!presence_->Alive(session_)) return;
    // A zero-length read completes when it reaches the front, without asking the model for data.
    const int n = read.length == 0 ? 0 : model_->BulkIn(read.pipe_id, read.buffer, read.length,
                                                            /*charge=*/false);
    // The front read stays queued and keeps its place until data comes. Reads behind it wait as
    // well, including those for other pipes, since one queue serves them all.
    if (n < 0 || (n == 0 && read.length > 0)) return;
    // Copied out first because `read` refers to the front element, which pop_front destroys.
    platform::Overlapped* overlapped = read.overlapped;
    pending_.pop_front();
    platform::CompleteOverlapped(overlapped, static_cast<uint32_t>(n), platform::STATUS_SUCCESS);
  }
}

// Completes matching reads with 0 bytes and the given status, and has finished them all on return.
// With `all` set, pipe_id is ignored, which is why such callers pass 0. Takes mutex_, so the
// caller must not hold it.
void SimWinUsbInterface::CancelPending(bool all, uint8_t pipe_id, uint32_t status) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (all || it->pipe_id == pipe_id) {
      platform::CompleteOverlapped(it->overlapped, 0, status);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sim
