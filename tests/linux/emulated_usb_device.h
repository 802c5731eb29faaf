// The usbdevfs face of one emulated device node under umockdev: answers the
// ioctls libusb makes on /dev/bus/usb/BBB/DDD with the simulated firmware
// (sim::FirmwareModel), the same model that answers the simulated bus.
//
// Runs on umockdev's worker thread; every entry takes the device's mutex.
// Bulk IN URBs the model cannot fill yet stay pending and are filled when
// libusb reaps (it reaps continuously while transfers are in flight, since
// the emulated node always polls ready). A bulk OUT URB the model takes
// nothing of stays pending (the device NAKs) until it is discarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "sim/firmware_model.h"

// umockdev's types, declared here so that this header does not bring GLib's
// headers (which clash with Qt's keywords) into the tests.
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

class EmulatedUsbDevice {
 public:
  EmulatedUsbDevice(sim::FirmwareModel& model, std::string devnode);
  ~EmulatedUsbDevice();
  EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
  EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

  UMockdevIoctlBase* handler() const { return handler_; }
  const std::string& devnode() const { return devnode_; }

  // Called on umockdev's worker thread at the start of every ioctl the node
  // receives (benchmarks stamp the first one). Set before the node is used.
  void SetIoctlObserver(std::function<void()> observer) { ioctl_observer_ = std::move(observer); }

  // The device drops off the bus: every pending URB completes with -ENODEV
  // and every later request fails with ENODEV.
  void Disconnect();
  // Disconnects by itself once the bulk OUT endpoint has taken `bytes` in
  // total, failing the URB that crosses the mark (a cable pulled mid-way).
  void DisconnectAfterBulkOut(uint64_t bytes);
  bool disconnected() const;
  // A discarded URB completes (cancelled) only `ms` real milliseconds after
  // the discard, as on a slow host controller; 0 (the default): at once.
  void SetDiscardDelayMs(int ms);

  uint64_t bulk_out_bytes() const;
  int claims() const;
  uint64_t discarded_urbs() const;
  // REAPURB/REAPURBNDELAY calls: how often libusb looked for completions.
  uint64_t reaps() const;

 private:
  struct Urb {
    UMockdevIoctlData* urb = nullptr;     // struct usbdevfs_urb (referenced)
    UMockdevIoctlData* buffer = nullptr;  // its data buffer (referenced; null if empty)
  };
  struct Discarding {
    Urb urb;
    std::chrono::steady_clock::time_point due;
  };

  friend struct EmulatedUsbDeviceSignals;
  void Handle(UMockdevIoctlClient* client);
  void Complete(UMockdevIoctlClient* client, long result, int error);
  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void SetInterface(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  // Control and bulk OUT: carried out at once. Returns false when the URB
  // stays pending.
  bool CarryOut(Urb& urb);
  // Fills pending IN URBs from the model's stream, in submission order.
  void ServicePendingLocked();
  static void Release(Urb& urb);
  void FinishLocked(Urb urb, int status, int actual_length);
  void DisconnectLocked();
  // Completes the discarded URBs whose delay has passed.
  void FinishDueDiscardsLocked(bool all);

  sim::FirmwareModel& model_;
  std::string devnode_;
  UMockdevIoctlBase* handler_;
  mutable std::mutex mutex_;
  std::function<void()> ioctl_observer_;
  std::list<Urb> pending_;
  std::deque<Urb> done_;
  std::deque<Discarding> discarding_;
  int discard_delay_ms_ = 0;
  bool disconnected_ = false;
  std::optional<uint64_t> disconnect_after_;
  uint64_t bulk_out_bytes_ = 0;
  int claims_ = 0;
  uint64_t discarded_ = 0;
  uint64_t reaps_ = 0;
};
