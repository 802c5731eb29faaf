#include "platform/linux/libusb_transfers.h"

namespace platform {

namespace {

// Final status of an overlapped read for a libusb transfer status.
uint32_t OverlappedStatusOf(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return STATUS_SUCCESS;
    case LIBUSB_TRANSFER_CANCELLED: return STATUS_CANCELLED;
    case LIBUSB_TRANSFER_NO_DEVICE: return STATUS_DEVICE_NOT_CONNECTED;
    default: return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace

LibusbTransfers::LibusbTransfers(LibusbDeviceHandle& handle) : handle_(handle) {}

LibusbTransfers::~LibusbTransfers() { CancelAll(); }

std::list<LibusbTransfers::Slot>::iterator LibusbTransfers::Submit(
    libusb_transfer_type type, uint8_t endpoint, uint8_t* buffer, int length,
    unsigned timeout_ms, Overlapped* overlapped, int* error) {
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) {
    *error = LIBUSB_ERROR_NO_MEM;
    return slots_.end();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  auto slot = slots_.emplace(slots_.end());
  slot->owner = this;
  slot->transfer = transfer;
  slot->endpoint = endpoint;
  slot->overlapped = overlapped;
  slot->serial = next_serial_++;
  transfer->dev_handle = handle_.get();
  transfer->endpoint = endpoint;
  transfer->type = static_cast<unsigned char>(type);
  transfer->timeout = timeout_ms;
  transfer->buffer = buffer;
  transfer->length = length;
  transfer->callback = &LibusbTransfers::OnComplete;
  transfer->user_data = &*slot;
  // Counted before submitting so the event thread is awake when the
  // completion arrives; the callback cannot run before the lock is released.
  handle_.context().TransferStarted();
  *error = libusb_submit_transfer(transfer);
  if (*error != LIBUSB_SUCCESS) {
    handle_.context().TransferEnded();
    slots_.erase(slot);
    lock.unlock();
    libusb_free_transfer(transfer);
    return slots_.end();
  }
  return slot;
}

LibusbTransfers::Outcome LibusbTransfers::Run(libusb_transfer_type type,
                                              uint8_t endpoint,
                                              uint8_t* buffer, int length,
                                              unsigned timeout_ms) {
  Outcome outcome;
  int error = LIBUSB_SUCCESS;
  auto slot = Submit(type, endpoint, buffer, length, timeout_ms, nullptr, &error);
  if (error != LIBUSB_SUCCESS) {
    outcome.submit_error = error;
    return outcome;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return slot->done; });
  outcome = slot->outcome;
  libusb_transfer* transfer = slot->transfer;
  slots_.erase(slot);
  changed_.notify_all();
  lock.unlock();
  libusb_free_transfer(transfer);
  return outcome;
}

int LibusbTransfers::Start(libusb_transfer_type type, uint8_t endpoint,
                           uint8_t* buffer, int length,
                           Overlapped* overlapped) {
  int error = LIBUSB_SUCCESS;
  Submit(type, endpoint, buffer, length, 0, overlapped, &error);
  return error;
}

void LIBUSB_CALL LibusbTransfers::OnComplete(libusb_transfer* transfer) {
  Slot* slot = static_cast<Slot*>(transfer->user_data);
  slot->owner->Complete(slot);
}

// Runs on the event thread.
void LibusbTransfers::Complete(Slot* slot) {
  libusb_transfer* transfer = slot->transfer;
  Outcome outcome;
  outcome.status = transfer->status;
  outcome.actual_length = transfer->actual_length;
  if (Overlapped* record = slot->overlapped) {
    CompleteOverlapped(record, static_cast<uint32_t>(outcome.actual_length),
                       OverlappedStatusOf(outcome.status));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Ended before the slot is marked: once marked, the owner may go away.
  handle_.context().TransferEnded();
  if (slot->overlapped != nullptr) {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (&*it == slot) {
        slots_.erase(it);
        break;
      }
    }
    changed_.notify_all();
    lock.unlock();
    libusb_free_transfer(transfer);
    return;
  }
  slot->outcome = outcome;
  slot->done = true;
  changed_.notify_all();
}

void LibusbTransfers::CancelEndpoint(uint8_t endpoint) {
  CancelWhere(false, endpoint);
}

void LibusbTransfers::CancelAll() { CancelWhere(true, 0); }

void LibusbTransfers::CancelWhere(bool all, uint8_t endpoint) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An abort waits only for what is in flight now: a read another thread
  // submits meanwhile would otherwise be waited for too, without limit.
  // Before destruction nothing may stay in flight, so everything counts.
  const uint64_t submitted = next_serial_;
  auto matches = [&](const Slot& s) {
    return !s.done && (all || (s.endpoint == endpoint && s.serial < submitted));
  };
  for (Slot& slot : slots_) {
    // A transfer that already finished in the kernel is completed as usual;
    // the result of the cancel request itself does not matter.
    if (matches(slot)) libusb_cancel_transfer(slot.transfer);
  }
  changed_.wait(lock, [&] {
    for (const Slot& slot : slots_)
      if (matches(slot)) return false;
    return true;
  });
}

}  // namespace platform
