// The asynchronous transfers of one open device: every transfer, also a
// synchronous one, is submitted with libusb's asynchronous API and completed
// by the context's event thread. Synchronous callers wait for their
// completion; overlapped reads complete their record and signal its event.
// Cancelling waits until the cancelled transfers have completed, so buffers
// and records are never touched after the cancel returns.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/generic_usb.h"
#include "platform/linux/libusb_device_handle.h"

namespace platform {

class LibusbTransfers {
 public:
  struct Outcome {
    int submit_error = LIBUSB_SUCCESS;  // the transfer did not start
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual_length = 0;
  };

  explicit LibusbTransfers(LibusbDeviceHandle& handle);
  // Cancels whatever is still in flight and waits for it.
  ~LibusbTransfers();
  LibusbTransfers(const LibusbTransfers&) = delete;
  LibusbTransfers& operator=(const LibusbTransfers&) = delete;

  // Submits one transfer and waits for its completion. `timeout_ms` 0 means
  // no time-out. For control transfers `buffer` starts with the setup packet.
  Outcome Run(libusb_transfer_type type, uint8_t endpoint, uint8_t* buffer,
              int length, unsigned timeout_ms);

  // Submits one read whose completion stores the count and status in
  // `overlapped` and sets its event. Returns the libusb error of the
  // submission (LIBUSB_SUCCESS when it is in flight).
  int Start(libusb_transfer_type type, uint8_t endpoint, uint8_t* buffer,
            int length, Overlapped* overlapped);

  // Cancels every transfer of `endpoint` and waits until they completed.
  // Transfers submitted meanwhile (by another thread) are neither cancelled
  // nor waited for.
  void CancelEndpoint(uint8_t endpoint);
  void CancelAll();

 private:
  struct Slot {
    LibusbTransfers* owner = nullptr;
    libusb_transfer* transfer = nullptr;
    uint8_t endpoint = 0;
    Overlapped* overlapped = nullptr;
    // Submission order; tells a cancel's transfers from later ones.
    uint64_t serial = 0;
    bool done = false;
    Outcome outcome;
  };

  static void LIBUSB_CALL OnComplete(libusb_transfer* transfer);
  std::list<Slot>::iterator Submit(libusb_transfer_type type, uint8_t endpoint,
                                   uint8_t* buffer, int length,
                                   unsigned timeout_ms, Overlapped* overlapped,
                                   int* error);
  void Complete(Slot* slot);
  void CancelWhere(bool all, uint8_t endpoint);

  LibusbDeviceHandle& handle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Slot> slots_;
  uint64_t next_serial_ = 0;
};

}  // namespace platform
