// A backend that records every platform call the system makes and forwards
// it to another backend (the simulated one in tests, any one in principle),
// one line per call, in call order, from any thread:
//
//   list {GUID}                         register {GUID}      unregister
//   legacy open <path>                  ioctl 0x222004 in=4 out=32
//   legacy close
//   usb open <path>                     initialize
//   descriptor type=1 index=0 length=18
//   control 0xC0 0x44 value=0x0000 index=0x0000 length=32
//   set setting 0      get setting      query setting 0      query pipe 0 1
//   read 0x81 length=512 [overlapped]   write 0x02 length=8192
//   abort 0x81   reset 0x81   flush 0x81   result [wait]
//   pump
//
// A call that fails gets " -> failed <last error code>" appended (an
// overlapped read that started: " -> pending"). Paths are recorded as the
// system passed them. Clock and event-loop hook are the inner backend's.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/forwarding_backend.h"

namespace platformtest {

class RecordingBackend : public platform::ForwardingBackend {
 public:
  explicit RecordingBackend(platform::Backend& inner);
  ~RecordingBackend() override;

  platform::DeviceListing& Listing() override;
  platform::DeviceNotifications& Notifications() override;
  platform::LegacyDriver& Legacy() override;
  platform::GenericUsb& Usb() override;
  void PumpNotifications() override;

  // The lines recorded so far.
  std::vector<std::string> Calls() const;
  // Appends one line `call` + the outcome of a call that returned `ok`.
  void Record(const std::string& call, bool ok = true);

 private:
  class Faces;
  std::unique_ptr<Faces> faces_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace platformtest
